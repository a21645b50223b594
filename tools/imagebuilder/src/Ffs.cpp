/*
 * Turns bytes into UEFI firmware volumes and checks finished ones. Content is wrapped from the
 * inside out: the section encoders frame raw data, JoinSections packs sections into a file body,
 * EncodeFfsFile adds a header and checksums, and VolumeBuilder::Build lays the files behind the
 * header made by EncodeVolumeHeader. ParseVolume reads the same layout back and throws
 * ImageBuildError at the first mismatch. Encoder and parser share field offsets and checksum
 * rules, so a change on one side needs its counterpart on the other.
 */
#include "imagebuilder/Ffs.h"

#include <algorithm>

#include <Pi/PiFirmwareFile.h>
#include <Pi/PiFirmwareVolume.h>

namespace imagebuilder {

namespace {
Guid FromEfi(const EFI_GUID& g) {
  Guid out;
  out.data1 = g.Data1;
  out.data2 = g.Data2;
  out.data3 = g.Data3;
  for (int i = 0; i < 8; ++i) out.data4[i] = g.Data4[i];
  return out;
}
const EFI_GUID kFfs2 = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
const EFI_GUID kNv = EFI_SYSTEM_NV_DATA_FV_GUID;
const EFI_GUID kVtf = EFI_FFS_VOLUME_TOP_FILE_GUID;

constexpr std::uint8_t kErased = 0xFF;
constexpr std::uint8_t kPadType = EFI_FV_FILETYPE_FFS_PAD;

// Maps a body alignment in bytes to the code stored in the file's attribute byte. 8 shares code 0
// with 1 because files start on 8-byte boundaries anyway. A value without its own code throws
// instead of being rounded up, so 64 is refused and the caller has to ask for 128.
std::uint8_t AlignmentCode(std::uint32_t alignment, bool* needsAlignment2) {
  *needsAlignment2 = false;
  switch (alignment) {
    case 1: case 8: return 0;
    case 16: return 1;
    case 128: return 2;
    case 512: return 3;
    case 1024: return 4;
    case 4096: return 5;
    case 32768: return 6;
    case 65536: return 7;
    default: break;
  }
  throw ImageBuildError("unsupported FFS data alignment " + std::to_string(alignment));
}

// Makes filler of a given total length: size includes the header, so size 40 gives a 24-byte
// header and 16 erased bytes. The size must be at least the header size, or the unsigned
// subtraction wraps; Build makes sure of that before both of its calls.
Bytes PadFile(std::uint32_t size) {
  FfsFile pad;
  pad.type = kPadType;
  pad.dataChecksum = false;
  const std::uint32_t headerSize =
      size <= FFS_MAX_SIZE_24BIT ? sizeof(EFI_FFS_FILE_HEADER) : sizeof(EFI_FFS_FILE_HEADER2);
  pad.body.assign(size - headerSize, kErased);
  return EncodeFfsFile(pad);
}
}  // namespace

const Guid kFfs2FileSystemGuid = FromEfi(kFfs2);
const Guid kNvDataFvGuid = FromEfi(kNv);
const Guid kVolumeTopFileGuid = FromEfi(kVtf);

// Frames a body with its type and total length, header included: a 1-byte body gives a 5-byte
// section. No padding is added here, since the alignment between sections belongs to JoinSections.
Bytes EncodeSection(std::uint8_t type, std::span<const std::uint8_t> body) {
  std::size_t total = body.size() + sizeof(EFI_COMMON_SECTION_HEADER);
  Bytes out;
  // The comparison is strict because the 24-bit maximum is itself the marker for the extended
  // form. A section of exactly that length must already use the longer header.
  if (total < FFS_MAX_SIZE_24BIT) {
    out.resize(total);
    Put24(out, 0, static_cast<std::uint32_t>(total));
    out[3] = type;
    std::copy(body.begin(), body.end(), out.begin() + sizeof(EFI_COMMON_SECTION_HEADER));
  } else {
    total = body.size() + sizeof(EFI_COMMON_SECTION_HEADER2);
    if (total > 0xFFFFFFFFu) throw ImageBuildError("section larger than 4 GiB");
    out.resize(total);
    // The marker in the 24-bit field tells a reader to take the real length from the 32-bit field
    // at offset 4.
    Put24(out, 0, FFS_MAX_SIZE_24BIT);
    out[3] = type;
    Put32(out, 4, static_cast<std::uint32_t>(total));
    std::copy(body.begin(), body.end(), out.begin() + sizeof(EFI_COMMON_SECTION_HEADER2));
  }
  return out;
}

Bytes RawSection(std::span<const std::uint8_t> data) { return EncodeSection(EFI_SECTION_RAW, data); }

Bytes UserInterfaceSection(std::u16string_view name) {
  // One extra UTF-16 unit stays zero as the terminator, so a two-character name takes 6 body bytes
  // and 10 with the section header.
  Bytes body((name.size() + 1) * 2, 0);
  for (std::size_t i = 0; i < name.size(); ++i) Put16(body, i * 2, name[i]);
  return EncodeSection(EFI_SECTION_USER_INTERFACE, body);
}

Bytes VersionSection(std::uint16_t buildNumber, std::u16string_view version) {
  // The build number fills the first two bytes and the string starts at offset 2, ending in a zero
  // unit that the initial fill supplies. Version "1.0" gives 2 + 8 = 10 body bytes.
  Bytes body(2 + (version.size() + 1) * 2, 0);
  Put16(body, 0, buildNumber);
  for (std::size_t i = 0; i < version.size(); ++i) Put16(body, 2 + i * 2, version[i]);
  return EncodeSection(EFI_SECTION_VERSION, body);
}

// Each section must start on a 4-byte boundary within the body, so the padding goes in front of a
// section and none follows the last. Sections of 10 and 5 bytes give 10 + 2 zero bytes + 5 = 17.
Bytes JoinSections(const std::vector<Bytes>& sections) {
  Bytes out;
  for (const auto& s : sections) {
    out.resize(AlignUp(out.size(), 4), 0);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

// Unlike in EncodeSection, a total equal to the 24-bit maximum still takes the short header,
// because a large file is marked by an attribute bit and not by a special size value. Build uses
// this too, to know where a body will start before the file is encoded.
std::uint32_t FfsHeaderSize(std::size_t bodySize) {
  return bodySize + sizeof(EFI_FFS_FILE_HEADER) <= FFS_MAX_SIZE_24BIT ? sizeof(EFI_FFS_FILE_HEADER)
                                                                       : sizeof(EFI_FFS_FILE_HEADER2);
}

// Produces the complete file, header and body, without trailing padding. The alignment is merely
// recorded in the attributes here; putting the body on that boundary is the job of
// VolumeBuilder::Build.
Bytes EncodeFfsFile(const FfsFile& file) {
  const std::uint32_t headerSize = FfsHeaderSize(file.body.size());
  const std::uint64_t total = headerSize + static_cast<std::uint64_t>(file.body.size());
  if (total > 0xFFFFFFFFu) throw ImageBuildError("FFS file larger than 4 GiB");
  Bytes out(total, 0);
  PutGuid(out, 0, file.name);
  out[18] = file.type;
  bool alignment2 = false;
  std::uint8_t attributes = FFS_ATTRIB_DATA_ALIGNMENT_CODE(AlignmentCode(file.dataAlignment, &alignment2));
  if (file.dataChecksum) attributes |= FFS_ATTRIB_CHECKSUM;
  if (file.fixed) attributes |= FFS_ATTRIB_FIXED;
  if (headerSize == sizeof(EFI_FFS_FILE_HEADER2)) {
    attributes |= FFS_ATTRIB_LARGE_FILE;
    // In a large file the 24-bit size at offset 20 stays zero and the 64-bit field behind the
    // short header holds the total.
    Put64(out, 24, total);
  } else {
    Put24(out, 20, static_cast<std::uint32_t>(total));
  }
  out[19] = attributes;
  std::copy(file.body.begin(), file.body.end(), out.begin() + headerSize);
  // Header checksum with State and the file checksum counted as zero.
  out[16] = 0;
  out[17] = 0;
  out[23] = 0;
  // This has to come after name, type, attributes and size are in place, because it covers the
  // whole header. The two bytes zeroed above are filled in afterwards, and ParseVolume zeroes them
  // again in its copy before summing.
  out[16] = Checksum8(std::span<const std::uint8_t>(out.data(), headerSize));
  out[17] = file.dataChecksum ? Checksum8(std::span<const std::uint8_t>(out.data() + headerSize, file.body.size()))
                              : FFS_FIXED_CHECKSUM;
  // Erase polarity 1: the stored state is the complement of the bits set.
  out[23] = static_cast<std::uint8_t>(~(EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID));
  return out;
}

// Returns the volume header and, for a named volume, the pad file with the extended header, filled
// up with erased bytes to the offset of the first file. Without a name that offset is 72; with one
// it is 72 + 24 + 20 = 116, rounded up to 120.
Bytes EncodeVolumeHeader(const VolumeSpec& spec, std::uint32_t* firstFileOffset) {
  if (spec.blockSize == 0 || spec.size == 0 || spec.size % spec.blockSize != 0) {
    throw ImageBuildError("volume size " + std::to_string(spec.size) + " is not a multiple of its block size");
  }
  // The fixed part ends at offset 56 and two 8-byte block map entries follow, which makes 72. The
  // first describes the volume as equal blocks, and the second stays zero as the terminator that
  // ParseVolume looks for.
  constexpr std::uint16_t kHeaderLength = OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) + 2 * sizeof(EFI_FV_BLOCK_MAP_ENTRY);
  Bytes out(kHeaderLength, 0);
  PutGuid(out, 16, spec.fileSystem);
  Put64(out, 32, spec.size);
  Put32(out, 40, EFI_FVH_SIGNATURE);
  Put32(out, 44, spec.attributes);
  Put16(out, 48, kHeaderLength);
  out[55] = EFI_FVH_REVISION;
  Put32(out, 56, spec.size / spec.blockSize);
  Put32(out, 60, spec.blockSize);
  std::uint32_t next = kHeaderLength;
  if (spec.name) {
    // The extended header lives in the body of a pad file right behind the
    // volume header, so file-system walkers step over it as a file.
    const std::uint32_t extOffset = kHeaderLength + sizeof(EFI_FFS_FILE_HEADER);
    // This offset lies inside the checksummed header, so it must be written before the sum is
    // taken.
    Put16(out, 52, static_cast<std::uint16_t>(extOffset));
    FfsFile pad;
    pad.type = kPadType;
    pad.dataChecksum = false;
    pad.body.assign(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER), 0);
    PutGuid(pad.body, 0, *spec.name);
    Put32(pad.body, 16, sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER));
    Bytes padBytes = EncodeFfsFile(pad);
    out.insert(out.end(), padBytes.begin(), padBytes.end());
    next = static_cast<std::uint32_t>(out.size());
  }
  // The sum covers just the 72 header bytes, with its own field at zero. Storing the two's
  // complement makes the 16-bit words add up to zero: a sum of 0x1234 stores 0xEDCC, and a sum of
  // 0 wraps back to 0.
  Put16(out, 50, 0);
  const std::uint16_t sum = Sum16(std::span<const std::uint8_t>(out.data(), kHeaderLength));
  Put16(out, 50, static_cast<std::uint16_t>(0x10000 - sum));
  *firstFileOffset = static_cast<std::uint32_t>(AlignUp(next, 8));
  out.resize(*firstFileOffset, kErased);
  return out;
}

VolumeBuilder::VolumeBuilder(VolumeSpec spec) : spec_(spec) {}

// Names must be unique within a volume, so the new one is compared with the files added so far and
// with the top file if one is set. The order of calls is the order of the files in the volume.
void VolumeBuilder::AddFile(FfsFile file) {
  for (const auto& f : files_) {
    if (f.name == file.name) throw ImageBuildError("file " + file.name.ToString() + " added twice to a volume");
  }
  if (topFile_ && topFile_->name == file.name) throw ImageBuildError("file " + file.name.ToString() + " added twice");
  files_.push_back(std::move(file));
}

void VolumeBuilder::SetTopFile(FfsFile file) { topFile_ = std::move(file); }

// Fills the volume from both ends: the top file is placed first so that it ends on the last byte,
// then the other files grow upward from the header until they meet limit. The builder itself is
// not changed, and the result is spec_.size bytes long.
Bytes VolumeBuilder::Build() const {
  std::uint32_t offset = 0;
  Bytes out = EncodeVolumeHeader(spec_, &offset);
  out.resize(spec_.size, kErased);
  std::uint32_t limit = spec_.size;
  if (topFile_) {
    Bytes top = EncodeFfsFile(*topFile_);
    if (top.size() > spec_.size) throw ImageBuildError("top file larger than its volume");
    limit = static_cast<std::uint32_t>(spec_.size - top.size());
    if (limit % 8 != 0) throw ImageBuildError("top file size must keep 8-byte alignment");
    std::copy(top.begin(), top.end(), out.begin() + limit);
  }
  for (const auto& file : files_) {
    const std::uint32_t headerSize = FfsHeaderSize(file.body.size());
    // Offsets are multiples of 8 and headers are 24 or 32 bytes, so an alignment of 1 or 8 is met
    // without a pad file.
    const std::uint32_t align = std::max<std::uint32_t>(file.dataAlignment, 8);
    std::uint64_t dataAt = offset + headerSize;
    if (dataAt % align != 0) {
      // Put a pad file in front so the body lands on its boundary.
      std::uint64_t target = AlignUp(dataAt, align);
      while (target - dataAt < sizeof(EFI_FFS_FILE_HEADER)) target += align;
      const std::uint32_t padSize = static_cast<std::uint32_t>(target - dataAt);
      if (offset + padSize > limit) throw ImageBuildError("volume full while aligning a file");
      Bytes pad = PadFile(padSize);
      std::copy(pad.begin(), pad.end(), out.begin() + offset);
      offset += padSize;
    }
    Bytes encoded = EncodeFfsFile(file);
    if (static_cast<std::uint64_t>(offset) + encoded.size() > limit) {
      throw ImageBuildError("volume of " + std::to_string(spec_.size) + " bytes too small for file " +
                            file.name.ToString());
    }
    std::copy(encoded.begin(), encoded.end(), out.begin() + offset);
    offset = static_cast<std::uint32_t>(AlignUp(offset + encoded.size(), 8));
  }
  if (topFile_ && offset < limit) {
    // The gap up to the top file is one pad file, so walkers reach it.
    const std::uint32_t gap = limit - offset;
    // Both ends are multiples of 8, so the gaps refused here are 8 and 16 bytes. A gap of 0 needs
    // no pad file and skips this block.
    if (gap < sizeof(EFI_FFS_FILE_HEADER)) throw ImageBuildError("no room for the pad file before the top file");
    Bytes pad = PadFile(gap);
    std::copy(pad.begin(), pad.end(), out.begin() + offset);
  } else if (topFile_ && offset > limit) {
    // Files that don't fit have already thrown in the loop. This catches a volume without added
    // files whose top file reaches down into the header.
    throw ImageBuildError("files overrun the volume top file");
  }
  return out;
}

// Checks a whole volume and returns its header fields and files. Pad files between other files are
// listed like the rest, so callers must tell them apart by type; the one that carries the extended
// header is skipped.
ParsedVolume ParseVolume(std::span<const std::uint8_t> v) {
  auto fail = [](const std::string& what) -> void { throw ImageBuildError("volume check: " + what); };
  if (v.size() < 72) fail("shorter than a volume header");
  ParsedVolume pv;
  if (Get32(v, 40) != EFI_FVH_SIGNATURE) fail("no _FVH signature");
  pv.fileSystem = GetGuid(v, 16);
  pv.length = Get64(v, 32);
  pv.attributes = Get32(v, 44);
  pv.headerLength = Get16(v, 48);
  if (pv.length != v.size()) fail("FvLength differs from the volume size");
  if (pv.headerLength % 2 != 0 || pv.headerLength < 64 || pv.headerLength > v.size()) fail("bad HeaderLength");
  if (Sum16(v.subspan(0, pv.headerLength)) != 0) fail("header checksum");
  if (v[55] != EFI_FVH_REVISION) fail("revision");
  std::uint64_t mapped = 0;
  std::size_t pos = 56;
  for (;; pos += 8) {
    // Guards the reads below: an entry has to lie fully within the header, so a map without its
    // zero entry ends in an error.
    if (pos + 8 > pv.headerLength) fail("block map not terminated");
    std::uint32_t n = Get32(v, pos), len = Get32(v, pos + 4);
    if (n == 0 && len == 0) break;
    mapped += static_cast<std::uint64_t>(n) * len;
  }
  if (mapped != pv.length) fail("block map does not cover the volume");
  std::uint32_t offset = pv.headerLength;
  const std::uint16_t extOffset = Get16(v, 52);
  if (extOffset != 0) {
    if (extOffset + 20u > v.size()) fail("extended header outside the volume");
    pv.name = GetGuid(v, extOffset);
    // Files begin after the extended header, whose own size field gives its end: 96 + 20 = 116,
    // which the rounding below turns into 120, as in EncodeVolumeHeader.
    offset = extOffset + Get32(v, extOffset + 16);
    // A pad file right behind the header carries the extended header.
    const std::uint32_t pad = pv.headerLength;
    if (extOffset == pad + sizeof(EFI_FFS_FILE_HEADER)) {
      Bytes hdr(v.begin() + pad, v.begin() + pad + sizeof(EFI_FFS_FILE_HEADER));
      hdr[17] = 0;
      hdr[23] = 0;
      if (v[pad + 18] != kPadType || Sum8(hdr) != 0) fail("pad file carrying the extended header is damaged");
      if (pad + Get24(v, pad + 20) < offset) fail("extended header runs past its pad file");
    }
  }
  // Other volumes, such as the NV-data one, hold no FFS files, so their check ends with the header
  // and the file list stays empty.
  if (pv.fileSystem != kFfs2FileSystemGuid) return pv;  // not a file system volume
  offset = static_cast<std::uint32_t>(AlignUp(offset, 8));
  while (offset + sizeof(EFI_FFS_FILE_HEADER) <= v.size()) {
    auto header = v.subspan(offset, sizeof(EFI_FFS_FILE_HEADER));
    if (std::all_of(header.begin(), header.end(), [](std::uint8_t b) { return b == kErased; })) break;
    ParsedFile f;
    f.name = GetGuid(v, offset);
    f.type = v[offset + 18];
    f.attributes = v[offset + 19];
    f.state = v[offset + 23];
    f.offset = offset;
    const bool large = (f.attributes & FFS_ATTRIB_LARGE_FILE) != 0;
    f.headerSize = large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
    f.size = large ? static_cast<std::uint32_t>(Get64(v, offset + 24)) : Get24(v, offset + 20);
    // A size below the header size would make the body length wrap, and a size of 0 would keep the
    // walk on the same spot. The sum is 64-bit so that a huge size can't wrap past the check.
    if (f.size < f.headerSize || offset + static_cast<std::uint64_t>(f.size) > v.size()) {
      fail("file " + f.name.ToString() + " runs past the volume");
    }
    Bytes hdr(v.begin() + offset, v.begin() + offset + f.headerSize);
    hdr[17] = 0;
    hdr[23] = 0;
    if (Sum8(hdr) != 0) fail("header checksum of file " + f.name.ToString());
    auto body = v.subspan(offset + f.headerSize, f.size - f.headerSize);
    if (f.attributes & FFS_ATTRIB_CHECKSUM) {
      // The addition is done in int, so the cast is needed to drop the carry: a body sum of 0x30
      // and a stored 0xD0 give 0x100, which counts as 0.
      if (static_cast<std::uint8_t>(Sum8(body) + v[offset + 17]) != 0) fail("data checksum of file " + f.name.ToString());
    } else if (v[offset + 17] != FFS_FIXED_CHECKSUM) {
      fail("file " + f.name.ToString() + " without checksum lacks the fixed value");
    }
    pv.files.push_back(f);
    offset = static_cast<std::uint32_t>(AlignUp(offset + static_cast<std::uint64_t>(f.size), 8));
  }
  // Free space runs erased to the end (a top file sits behind a pad file).
  for (std::uint32_t i = offset; i < v.size(); ++i) {
    if (v[i] != kErased) fail("non-erased byte in free space at offset " + std::to_string(i));
  }
  return pv;
}

}  // namespace imagebuilder
