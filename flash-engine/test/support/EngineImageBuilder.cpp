// Engine byte images for the package-block tests (see EngineImageBuilder.h).
#include "EngineImageBuilder.h"

#include <cstring>
#include <stdexcept>

namespace engine_test {

namespace {

constexpr size_t kLfanew = 0x80;
constexpr size_t kOptionalHeaderSize = 0xF0;
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kSectionAlignment = 0x200;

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

size_t AlignUp (size_t Value, size_t Alignment)
{
  return (Value + Alignment - 1) / Alignment * Alignment;
}

size_t HeadersEnd (const EngineImageSpec &Spec)
{
  return AlignUp (kLfanew + 4 + 20 + kOptionalHeaderSize + Spec.Sections * kSectionHeaderSize, kSectionAlignment);
}

}  // namespace

std::vector<uint8_t> Bytes (const std::string &Text)
{
  return std::vector<uint8_t> (Text.begin (), Text.end ());
}

std::vector<uint8_t> Pattern (size_t Size, uint8_t Seed)
{
  std::vector<uint8_t> Data (Size);
  for (size_t I = 0; I < Size; I++) {
    Data[I] = static_cast<uint8_t> (Seed + I * 7);
  }
  return Data;
}

PackageBlockSpec Block (const std::string &Signature, std::vector<uint8_t> Data)
{
  PackageBlockSpec Spec;
  Spec.Signature = Signature;
  Spec.Data      = std::move (Data);
  return Spec;
}

size_t LastSectionOffset (const EngineImageSpec &Spec)
{
  // Every section but the last holds one aligned unit of code or data.
  return HeadersEnd (Spec) + (Spec.Sections - 1) * kSectionAlignment;
}

std::vector<uint8_t> BuildEngineImage (const EngineImageSpec &Spec)
{
  if (Spec.Sections == 0) {
    throw std::invalid_argument ("an engine image has at least one section");
  }
  const size_t Last = LastSectionOffset (Spec);
  std::vector<uint8_t> Image (Last, 0);

  Image[0] = 'M';
  Image[1] = 'Z';
  Put32 (Image, 0x3C, Spec.LfanewOverride != 0 ? Spec.LfanewOverride : static_cast<uint32_t> (kLfanew));
  std::memcpy (&Image[kLfanew], Spec.BadPeSignature ? "PX\0\0" : "PE\0\0", 4);
  Put16 (Image, kLfanew + 4, 0x8664);                                 // machine
  Put16 (Image, kLfanew + 4 + 2, Spec.Sections);                      // sections
  Put16 (Image, kLfanew + 4 + 16, static_cast<uint16_t> (kOptionalHeaderSize));
  Put16 (Image, kLfanew + 4 + 18, 0x2022);                            // characteristics
  Put16 (Image, kLfanew + 4 + 20, 0x20B);                             // PE32+ magic

  // Last section: own data, then the blocks at 8-byte steps.
  std::vector<uint8_t> Tail (Spec.LastSectionOwnData, 0xEE);
  for (const auto &B : Spec.Blocks) {
    Tail.resize (AlignUp (Tail.size (), 8) + B.Gap, 0);
    if (B.Misalign) {
      Tail.resize (Tail.size () + 4, 0);
    }
    size_t Start = Tail.size ();
    uint32_t DataSize = B.DataSize >= 0 ? static_cast<uint32_t> (B.DataSize) : static_cast<uint32_t> (B.Data.size ());
    uint32_t Length = B.BlockLength >= 0 ? static_cast<uint32_t> (B.BlockLength)
                                         : static_cast<uint32_t> (AlignUp (24 + B.Data.size (), 32));
    size_t Physical = AlignUp (24 + B.Data.size (), 32);
    Tail.resize (Start + Physical, 0xFF);
    std::string Signature = B.Signature;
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
  Tail.resize (Tail.size () + Spec.TrailingBytes, 0);

  // Section headers: ".text", ".data", ..., the last ".reloc".
  size_t Table = kLfanew + 4 + 20 + kOptionalHeaderSize;
  for (uint16_t S = 0; S < Spec.Sections; S++) {
    size_t H = Table + S * kSectionHeaderSize;
    const char *Name = (S + 1 == Spec.Sections) ? ".reloc" : (S == 0 ? ".text" : ".data");
    std::memcpy (&Image[H], Name, std::strlen (Name));
    uint32_t Offset = static_cast<uint32_t> (HeadersEnd (Spec) + S * kSectionAlignment);
    uint32_t Size = (S + 1 == Spec.Sections) ? static_cast<uint32_t> (Tail.size ()) : static_cast<uint32_t> (kSectionAlignment);
    Put32 (Image, H + 8, Size);       // virtual size
    Put32 (Image, H + 12, Offset);    // virtual address
    Put32 (Image, H + 16, Size);      // raw size
    Put32 (Image, H + 20, Offset);    // raw data pointer
  }
  for (uint16_t S = 0; S + 1 < Spec.Sections; S++) {
    size_t Offset = HeadersEnd (Spec) + S * kSectionAlignment;
    for (size_t I = 0; I < kSectionAlignment; I++) {
      // Filler that contains '$' bytes on 8-byte steps, so the scan must
      // not start inside earlier sections.
      Image[Offset + I] = (I % 8 == 0) ? '$' : 0x90;
    }
  }
  Image.insert (Image.end (), Tail.begin (), Tail.end ());
  return Image;
}

}  // namespace engine_test
