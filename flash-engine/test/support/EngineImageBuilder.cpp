// Engine byte images for the package-block tests (see EngineImageBuilder.h).
#include "EngineImageBuilder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace engine_test {

namespace {

// Makes PE byte images whose last section ends in package blocks. BuildEngineImage writes headers
// and sections from a layout, PackageIntoPeImage adds blocks to a finished file, and both get the
// block bytes from AppendBlocks. LoadPeImage spreads a file out to its in-memory form; like
// PackageIntoPeImage, it finds the headers through ReadLayout. Header fields are little endian,
// and no state is kept between calls.
constexpr size_t kLfanew = 0x80;
constexpr size_t kOptionalHeaderSize = 0xF0;
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kSectionAlignment = 0x200;

// Writes without a bounds check, so the image must already reach past Offset + 1.
void Put16 (std::vector<uint8_t> &Image, size_t Offset, uint16_t Value)
{
  Image[Offset]     = static_cast<uint8_t> (Value);
  Image[Offset + 1] = static_cast<uint8_t> (Value >> 8);
}

void Put32 (std::vector<uint8_t> &Image, size_t Offset, uint32_t Value)
{
  for (int I = 0; I < 4; I++) {
    Image[Offset + I] = static_cast<uint8_t> (Value >> (8 * I));
  }
}

// Division rather than a bit mask lets any non-zero alignment work, not just powers of two.
size_t AlignUp (size_t Value, size_t Alignment)
{
  return (Value + Alignment - 1) / Alignment * Alignment;
}

// With three sections the sum is 0x80 + 24 + 0xF0 + 120 = 0x200, which just fills one unit; a
// fourth section header moves the end to 0x400.
size_t HeadersEnd (const EngineImageLayout &Layout)
{
  return AlignUp (kLfanew + 4 + 20 + kOptionalHeaderSize + Layout.Sections * kSectionHeaderSize, kSectionAlignment);
}

// Reads through at(), so an offset beyond the image throws std::out_of_range; ReadLayout relies on
// this when a header points outside the file.
uint32_t Get32 (const std::vector<uint8_t> &Image, size_t Offset)
{
  uint32_t Value = 0;
  for (int I = 0; I < 4; I++) {
    Value |= static_cast<uint32_t> (Image.at (Offset + I)) << (8 * I);
  }
  return Value;
}

uint16_t Get16 (const std::vector<uint8_t> &Image, size_t Offset)
{
  return static_cast<uint16_t> (Image.at (Offset) | (Image.at (Offset + 1) << 8));
}

// Blocks at 8-byte steps from the start of Tail (the section's data).
void AppendBlocks (std::vector<uint8_t> &Tail, const std::vector<PackageBlockLayout> &Blocks)
{
  for (const auto &B : Blocks) {
    // Rounding counts from the start of Tail and comes before Gap is added, so Gap must be a
    // multiple of 8 for the block to stay on an 8-byte step.
    Tail.resize (AlignUp (Tail.size (), 8) + B.Gap, 0);
    if (B.Misalign) {
      Tail.resize (Tail.size () + 4, 0);
    }
    size_t Start = Tail.size ();
    // Negative means computed; zero and above go into the header as given, so a test can state a
    // length of 0.
    uint32_t DataSize = B.DataSize >= 0 ? static_cast<uint32_t> (B.DataSize) : static_cast<uint32_t> (B.Data.size ());
    uint32_t Length = B.BlockLength >= 0 ? static_cast<uint32_t> (B.BlockLength)
                                         : static_cast<uint32_t> (AlignUp (24 + B.Data.size (), 32));
    // The space taken ignores both overrides, so a false length in the header doesn't move the
    // following block. Ten data bytes give 24 + 10 = 34, rounded up to 64, and the last 30 bytes
    // stay 0xFF.
    size_t Physical = AlignUp (24 + B.Data.size (), 32);
    Tail.resize (Start + Physical, 0xFF);
    std::string Signature = B.Signature;
    // Shorter signatures are padded with spaces and longer ones are cut, so the copy below has
    // exactly 16 bytes to read.
    Signature.resize (16, ' ');
    std::memcpy (&Tail[Start], Signature.data (), 16);
    for (int I = 0; I < 4; I++) {
      Tail[Start + 16 + I] = static_cast<uint8_t> (Length >> (8 * I));
      Tail[Start + 20 + I] = static_cast<uint8_t> (DataSize >> (8 * I));
    }
    if (!B.Data.empty ()) {
      std::memcpy (&Tail[Start + 24], B.Data.data (), B.Data.size ());
    }
  }
}

struct PeLayout {
  size_t Pe;
  size_t Optional;
  size_t Table;
  uint16_t Sections;
};

// The 24 is the 4-byte signature plus the 20-byte file header. The section table is found from the
// optional header size stored in the file, so PE32 and PE32+ both work. Signatures are not
// checked.
PeLayout ReadLayout (const std::vector<uint8_t> &File)
{
  PeLayout L;
  L.Pe       = Get32 (File, 0x3C);
  L.Sections = Get16 (File, L.Pe + 6);
  L.Optional = L.Pe + 24;
  L.Table    = L.Optional + Get16 (File, L.Pe + 20);
  return L;
}

}  // namespace

// The last entry of the section table must also be the last section in the file, and there must be
// at least one section.
std::vector<uint8_t> PackageIntoPeImage (std::vector<uint8_t> File, const std::vector<PackageBlockLayout> &Blocks)
{
  PeLayout L = ReadLayout (File);
  size_t Last = L.Table + (L.Sections - 1) * kSectionHeaderSize;
  uint32_t Va = Get32 (File, Last + 12);
  uint32_t Raw = Get32 (File, Last + 20);
  uint32_t RawSize = Get32 (File, Last + 16);
  std::vector<uint8_t> Tail (File.begin () + Raw, File.begin () + Raw + RawSize);
  AppendBlocks (Tail, Blocks);
  // Cuts the file at the section's start, so bytes that followed the section are dropped as well.
  File.resize (Raw);
  File.insert (File.end (), Tail.begin (), Tail.end ());
  Put32 (File, Last + 8, static_cast<uint32_t> (Tail.size ()));      // virtual size
  Put32 (File, Last + 16, static_cast<uint32_t> (Tail.size ()));     // raw size
  uint32_t SectionAlignment = Get32 (File, L.Optional + 32);
  // The image size must cover the grown section, because LoadPeImage sizes its buffer from it. An
  // address of 0x3000 with 0x260 bytes and an alignment of 0x1000 gives 0x4000.
  Put32 (File, L.Optional + 56, static_cast<uint32_t> (AlignUp (Va + Tail.size (), SectionAlignment)));
  return File;
}

std::vector<uint8_t> LoadPeImage (const std::vector<uint8_t> &File)
{
  PeLayout L = ReadLayout (File);
  // Starting from zeros provides the memory-only bytes, since only file data is copied below.
  std::vector<uint8_t> Image (Get32 (File, L.Optional + 56), 0);
  size_t Headers = std::min<size_t> (Get32 (File, L.Optional + 60), File.size ());
  std::copy (File.begin (), File.begin () + Headers, Image.begin ());
  for (uint16_t S = 0; S < L.Sections; S++) {
    size_t H = L.Table + S * kSectionHeaderSize;
    uint32_t VirtualSize = Get32 (File, H + 8);
    uint32_t Va = Get32 (File, H + 12);
    uint32_t RawSize = Get32 (File, H + 16);
    uint32_t Raw = Get32 (File, H + 20);
    // Raw data can be longer than the virtual size because of file padding; the surplus is not
    // loaded.
    size_t Count = std::min<size_t> ({ static_cast<size_t> (RawSize), static_cast<size_t> (VirtualSize), File.size () - Raw });
    std::copy (File.begin () + Raw, File.begin () + Raw + Count, Image.begin () + Va);
  }
  return Image;
}

std::vector<uint8_t> Bytes (const std::string &Text)
{
  return std::vector<uint8_t> (Text.begin (), Text.end ());
}

// Values wrap at 256: seed 0xF0 gives F0, F7, FE, 05. As 7 is odd, the sequence repeats only after
// 256 bytes.
std::vector<uint8_t> Pattern (size_t Size, uint8_t Seed)
{
  std::vector<uint8_t> Data (Size);
  for (size_t I = 0; I < Size; I++) {
    Data[I] = static_cast<uint8_t> (Seed + I * 7);
  }
  return Data;
}

PackageBlockLayout Block (const std::string &Signature, std::vector<uint8_t> Data)
{
  PackageBlockLayout Layout;
  Layout.Signature = Signature;
  Layout.Data      = std::move (Data);
  return Layout;
}

// BssBeforeLast is not part of this, as it moves only the address. The default layout gives 0x200
// + 2 * 0x200 = 0x600.
size_t LastSectionOffset (const EngineImageLayout &Layout)
{
  // Every section but the last holds one aligned unit of code or data.
  return HeadersEnd (Layout) + (Layout.Sections - 1) * kSectionAlignment;
}

std::vector<uint8_t> BuildEngineImage (const EngineImageLayout &Layout)
{
  // Must come before LastSectionOffset, which subtracts one from the section count.
  if (Layout.Sections == 0) {
    throw std::invalid_argument ("an engine image has at least one section");
  }
  const size_t Last = LastSectionOffset (Layout);
  std::vector<uint8_t> Image (Last, 0);

  Image[0] = 'M';
  Image[1] = 'Z';
  // An override changes only this pointer; the PE header itself is still written at kLfanew.
  Put32 (Image, 0x3C, Layout.LfanewOverride != 0 ? Layout.LfanewOverride : static_cast<uint32_t> (kLfanew));
  std::memcpy (&Image[kLfanew], Layout.BadPeSignature ? "PX\0\0" : "PE\0\0", 4);
  Put16 (Image, kLfanew + 4, 0x8664);                                 // machine
  Put16 (Image, kLfanew + 4 + 2, Layout.Sections);                      // sections
  Put16 (Image, kLfanew + 4 + 16, static_cast<uint16_t> (kOptionalHeaderSize));
  Put16 (Image, kLfanew + 4 + 18, 0x2022);                            // characteristics
  Put16 (Image, kLfanew + 4 + 20, 0x20B);                             // PE32+ magic

  // Last section: own data, then the blocks at 8-byte steps.
  std::vector<uint8_t> Tail (Layout.LastSectionOwnData, 0xEE);
  AppendBlocks (Tail, Layout.Blocks);
  // Trailing bytes are added before the headers are filled in, so they count towards the last
  // section's size.
  Tail.resize (Tail.size () + Layout.TrailingBytes, 0);

  // Section headers: ".text", ".data", ..., the last ".reloc".
  uint32_t LastEnd = 0;
  size_t Table = kLfanew + 4 + 20 + kOptionalHeaderSize;
  for (uint16_t S = 0; S < Layout.Sections; S++) {
    size_t H = Table + S * kSectionHeaderSize;
    const char *Name = (S + 1 == Layout.Sections) ? ".reloc" : (S == 0 ? ".text" : ".data");
    std::memcpy (&Image[H], Name, std::strlen (Name));
    uint32_t Offset = static_cast<uint32_t> (HeadersEnd (Layout) + S * kSectionAlignment);
    uint32_t Size = (S + 1 == Layout.Sections) ? static_cast<uint32_t> (Tail.size ()) : static_cast<uint32_t> (kSectionAlignment);
    uint32_t Address = Offset;
    uint32_t Memory = Size;
    // With BssBeforeLast 0x300 in the default layout, the middle section spans 0x400 to 0x900 in
    // memory. The last one keeps file offset 0x600 but gets address 0x600 + 0x400 = 0xA00, so the
    // two don't overlap.
    if ((S + 1 == Layout.Sections) && (Layout.Sections > 1)) {
      Address += static_cast<uint32_t> (AlignUp (Layout.BssBeforeLast, kSectionAlignment));
    }
    if (S + 2 == Layout.Sections) {
      Memory += static_cast<uint32_t> (Layout.BssBeforeLast);
    }
    Put32 (Image, H + 8, Memory);     // virtual size
    Put32 (Image, H + 12, Address);   // virtual address
    Put32 (Image, H + 16, Size);      // raw size
    Put32 (Image, H + 20, Offset);    // raw data pointer
    if (S + 1 == Layout.Sections) {
      LastEnd = Address + Size;
    }
  }
  Put32 (Image, kLfanew + 24 + 32, static_cast<uint32_t> (kSectionAlignment));   // section alignment
  Put32 (Image, kLfanew + 24 + 36, static_cast<uint32_t> (kSectionAlignment));   // file alignment
  Put32 (Image, kLfanew + 24 + 56, static_cast<uint32_t> (AlignUp (LastEnd, kSectionAlignment)));  // image size
  Put32 (Image, kLfanew + 24 + 60, static_cast<uint32_t> (HeadersEnd (Layout)));                      // headers size
  for (uint16_t S = 0; S + 1 < Layout.Sections; S++) {
    size_t Offset = HeadersEnd (Layout) + S * kSectionAlignment;
    for (size_t I = 0; I < kSectionAlignment; I++) {
      // Filler that contains '$' bytes on 8-byte steps, so the scan must
      // not start inside earlier sections.
      Image[Offset + I] = (I % 8 == 0) ? '$' : 0x90;
    }
  }
  // Image is exactly Last bytes long here, so the tail lands at the raw pointer given in its
  // header.
  Image.insert (Image.end (), Tail.begin (), Tail.end ());
  return Image;
}

}  // namespace engine_test
