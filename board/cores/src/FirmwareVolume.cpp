/*
 * Reads UEFI firmware volumes from a byte span and reports what they hold as offsets, sizes and
 * short texts. CheckVolume comes first, because WalkFiles needs the Volume it fills; a file's data
 * can then go to WalkSections, and section bodies to DecodeDepex or UiName. Trouble comes back as
 * text or as a problem noted on the file, and both walks keep what they gathered before a stop.
 * The byte readers check no bounds, so their callers test the range first.
 */
#include "cores/FirmwareVolume.h"

#include <cstdio>
#include <cstring>

namespace cores::fv {

namespace {

constexpr uint32_t kFvhSignature = 0x4856465F;  // "_FVH"
constexpr size_t kFixedHeader = 56;             // up to the block map
constexpr EFI_GUID kFfs1 = {0x7A9354D9, 0x0468, 0x444A, {0x81, 0xCE, 0x0B, 0xF6, 0x17, 0xD8, 0x90, 0xDF}};
constexpr EFI_GUID kFfs2 = {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
constexpr EFI_GUID kFfs3 = {0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};

uint16_t Get16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t Get24(std::span<const uint8_t> b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (static_cast<uint32_t>(b[at + 2]) << 16);
}
uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(Get16(b, at)) | (static_cast<uint32_t>(Get16(b, at + 2)) << 16);
}
uint64_t Get64(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint64_t>(Get32(b, at)) | (static_cast<uint64_t>(Get32(b, at + 4)) << 32);
}
EFI_GUID GetGuid(std::span<const uint8_t> b, size_t at) {
  EFI_GUID g;
  g.Data1 = Get32(b, at);
  g.Data2 = Get16(b, at + 4);
  g.Data3 = Get16(b, at + 6);
  for (int i = 0; i < 8; ++i) g.Data4[i] = b[at + 8 + i];
  return g;
}
bool Same(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
// Rounds up, for powers of two only: 0x4A to 8 gives 0x51 & ~7 = 0x50.
uint64_t Align(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

std::string Hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
  return b;
}

}  // namespace

bool IsFfsFileSystem(const EFI_GUID& g) { return Same(g, kFfs1) || Same(g, kFfs2) || Same(g, kFfs3); }

std::string GuidText(const EFI_GUID& g) {
  char b[40];
  std::snprintf(b, sizeof b, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3, g.Data4[0],
                g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return b;
}

// Returns the first failed check as text, or an empty string for success. *out is written only
// after the last check, so it stays unchanged on failure.
std::string CheckVolume(std::span<const uint8_t> b, Volume* out) {
  Volume v;
  if (b.size() < kFixedHeader + 16) return "shorter than a volume header";
  if (Get32(b, 40) != kFvhSignature) return "no _FVH signature";
  v.fileSystem = GetGuid(b, 16);
  v.length = Get64(b, 32);
  v.attributes = Get32(b, 44);
  v.headerLength = Get16(b, 48);
  if (b[55] != 2) return "revision " + std::to_string(b[55]) + " (2 expected)";
  // The checksum below adds 16-bit words, so the length must be even, and the upper bound keeps
  // that loop inside the span.
  if (v.headerLength < kFixedHeader + 16 || (v.headerLength & 1) != 0 || v.headerLength > b.size()) {
    return "header length " + std::to_string(v.headerLength) + " is not a sound header size";
  }
  if (v.length < v.headerLength || v.length > b.size()) {
    return "volume length " + Hex(v.length) + " does not fit the " + Hex(b.size()) + " bytes there";
  }
  // The stored checksum is itself part of the sum, so a sound header wraps to 0.
  uint16_t sum = 0;
  for (size_t i = 0; i < v.headerLength; i += 2) sum = static_cast<uint16_t>(sum + Get16(b, i));
  if (sum != 0) return "header checksum wrong";
  // Block map: runs of blocks up to the {0, 0} terminator, inside the header.
  uint64_t mapped = 0;
  // Each run adds count times length, so 16 blocks of 0x1000 map 0x10000 bytes. The total must
  // equal the volume length exactly.
  for (size_t at = kFixedHeader;; at += 8) {
    if (at + 8 > v.headerLength) return "block map without its terminator";
    const uint32_t count = Get32(b, at), length = Get32(b, at + 4);
    if (count == 0 && length == 0) break;
    if (count == 0 || length == 0) return "block map entry with a zero field";
    mapped += static_cast<uint64_t>(count) * length;
    if (mapped > v.length) break;
  }
  if (mapped != v.length) return "block map covers " + Hex(mapped) + " bytes, not the volume's " + Hex(v.length);
  v.erasePolarity = (v.attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  v.ffs = IsFfsFileSystem(v.fileSystem);
  uint64_t first = v.headerLength;
  const uint16_t ext = Get16(b, 52);
  if (ext != 0) {
    if (ext < v.headerLength || static_cast<uint64_t>(ext) + 20 > v.length) return "extended header outside the volume";
    const uint32_t extSize = Get32(b, ext + 16);
    if (extSize < 20 || ext + static_cast<uint64_t>(extSize) > v.length) return "extended header size runs outside the volume";
    v.name = GetGuid(b, ext);
    first = ext + static_cast<uint64_t>(extSize);
  }
  // Files start on 8-byte offsets from the volume start. An extended header at 0x60 with 0x14
  // bytes ends at 0x74, which puts the first file at 0x78.
  first = Align(first, 8);
  if (first > v.length) first = v.length;
  v.firstFile = static_cast<uint32_t>(first);
  *out = v;
  return {};
}

const char* Describe(FileProblem p) {
  switch (p) {
    case FileProblem::kNone: return "sound";
    case FileProblem::kHeaderChecksum: return "header checksum wrong";
    case FileProblem::kDataChecksum: return "data checksum wrong";
    case FileProblem::kIncomplete: return "never completed (file state)";
  }
  return "?";
}

// v must come from CheckVolume on the same bytes. Another file system gives an empty walk without
// a stop text. Damaged files are still listed, with their problem; only an unusable size or the
// limit sets stop.
FileWalk WalkFiles(std::span<const uint8_t> b, const Volume& v, size_t limit) {
  FileWalk walk;
  if (!v.ffs || v.length > b.size()) return walk;
  const uint8_t erased = v.erasePolarity ? 0xFF : 0x00;
  const uint64_t end = v.length;
  uint64_t at = v.firstFile;
  while (at + sizeof(EFI_FFS_FILE_HEADER) <= end) {
    bool allErased = true;
    for (size_t i = 0; i < sizeof(EFI_FFS_FILE_HEADER) && allErased; ++i) allErased = b[at + i] == erased;
    if (allErased) break;  // free space from here on
    // Tested after the free space check, so exactly limit files followed by free space do not
    // count as a stop.
    if (walk.files.size() >= limit) {
      walk.stop = "more than " + std::to_string(limit) + " files";
      walk.stopOffset = static_cast<uint32_t>(at);
      break;
    }
    File f;
    f.offset = static_cast<uint32_t>(at);
    f.name = GetGuid(b, at);
    f.type = b[at + 18];
    f.attributes = b[at + 19];
    const bool large = (f.attributes & FFS_ATTRIB_LARGE_FILE) != 0;
    f.headerSize = large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
    uint64_t size = Get24(b, at + 20);
    if (large) {
      // A long header crossing the end cannot be read; size 0 makes the range test below fail.
      if (at + sizeof(EFI_FFS_FILE_HEADER2) > end) size = 0;
      else size = Get64(b, at + 24);
    }
    // Without a usable size the next header cannot be found, so the walk ends. The lower bound
    // also guarantees that at grows on each pass.
    if (size < f.headerSize || size > end - at) {
      walk.stop = "file " + GuidText(f.name) + " at offset " + Hex(at) + ": size " + Hex(size) + " runs outside the volume";
      walk.stopOffset = static_cast<uint32_t>(at);
      break;
    }
    f.size = static_cast<uint32_t>(size);
    f.dataOffset = static_cast<uint32_t>(at + f.headerSize);
    f.dataSize = f.size - f.headerSize;
    // State: the highest bit set (the stored byte is complemented when erased
    // bytes are 0xFF).
    uint8_t state = b[at + 23];
    // With erased bytes of 0xFF, a stored 0xF8 becomes 0x07, whose highest bit 0x04 is
    // EFI_FILE_DATA_VALID.
    if (v.erasePolarity) state = static_cast<uint8_t>(~state);
    state &= EFI_FILE_ALL_STATE_BITS;
    uint8_t top = 0;
    // State bits accumulate over a file's life, so the highest one marks the latest stage.
    for (uint8_t bit = EFI_FILE_HEADER_INVALID; bit != 0; bit >>= 1) {
      if (state & bit) {
        top = bit;
        break;
      }
    }
    f.state = top;
    const uint64_t next = Align(at + size, 8);
    // Left out of the list, but the size is still needed to step over it.
    if (top == EFI_FILE_DELETED || top == EFI_FILE_HEADER_INVALID) {
      at = next;
      continue;
    }
    if (top != EFI_FILE_DATA_VALID && top != EFI_FILE_MARKED_FOR_UPDATE) {
      f.problem = FileProblem::kIncomplete;
    } else {
      // The header checksum byte at 16 is included, so an intact header adds up to 0.
      uint8_t sum = 0;
      for (size_t i = 0; i < f.headerSize; ++i) {
        if (i == 17 || i == 23) continue;  // file checksum and state count as zero
        sum = static_cast<uint8_t>(sum + b[at + i]);
      }
      if (sum != 0) {
        f.problem = FileProblem::kHeaderChecksum;
      } else if ((f.attributes & FFS_ATTRIB_CHECKSUM) != 0) {
        // Starting from the stored checksum makes intact data end at 0: data adding up to 0x10
        // needs a stored 0xF0.
        uint8_t data = b[at + 17];
        for (size_t i = 0; i < f.dataSize; ++i) data = static_cast<uint8_t>(data + b[f.dataOffset + i]);
        if (data != 0) f.problem = FileProblem::kDataChecksum;
      } else if (b[at + 17] != FFS_FIXED_CHECKSUM) {
        f.problem = FileProblem::kDataChecksum;
      }
    }
    walk.files.push_back(f);
    at = next;
  }
  return walk;
}

SectionWalk WalkSections(std::span<const uint8_t> d, size_t limit) {
  SectionWalk walk;
  uint64_t at = 0;
  while (at < d.size()) {
    if (d.size() - at < 4) {
      walk.stop = "section header cut short at offset " + Hex(at);
      break;
    }
    if (walk.sections.size() >= limit) {
      walk.stop = "more than " + std::to_string(limit) + " sections";
      break;
    }
    Section s;
    s.offset = static_cast<uint32_t>(at);
    s.type = d[at + 3];
    uint64_t size = Get24(d, at);
    s.headerSize = 4;
    // All ones in the 24-bit field mean that the real size follows in four more bytes.
    if (size == 0xFFFFFF) {
      if (d.size() - at < 8) {
        walk.stop = "extended section header cut short at offset " + Hex(at);
        break;
      }
      size = Get32(d, at + 4);
      s.headerSize = 8;
    }
    // A size of zero would otherwise keep the loop at the same offset forever.
    if (size < s.headerSize || size > d.size() - at) {
      walk.stop = "section at offset " + Hex(at) + ": size " + Hex(size) + " runs outside the file";
      break;
    }
    s.size = static_cast<uint32_t>(size);
    walk.sections.push_back(s);
    // A section of 0x15 bytes at 0 puts the next at 0x18. The last one may lack its padding, since
    // at then passes the end and the loop finishes.
    at = Align(at + size, 4);
  }
  return walk;
}

// instance counts from 0 among sections of this type, because the decrement runs only on a type
// match. The pointer leads into walk and must not outlive it.
const Section* FindSection(const SectionWalk& walk, uint8_t type, size_t instance) {
  for (const auto& s : walk.sections) {
    if (s.type == type && instance-- == 0) return &s;
  }
  return nullptr;
}

// Decodes without evaluating. A failure drops the ops read so far and sets *error; success leaves
// *error untouched.
std::vector<DepexOp> DecodeDepex(std::span<const uint8_t> b, std::string* error) {
  std::vector<DepexOp> ops;
  for (size_t i = 0; i < b.size();) {
    DepexOp op{b[i++], {}};
    switch (op.op) {
      case 0x00: case 0x01: case 0x02:  // BEFORE, AFTER, PUSH
        if (b.size() - i < 16) {
          *error = "GUID cut short";
          return {};
        }
        op.guid = GetGuid(b, i);
        i += 16;
        break;
      case 0x03: case 0x04: case 0x05: case 0x06: case 0x07: case 0x08: case 0x09:
        break;
      default:
        *error = "unknown opcode " + Hex(op.op);
        return {};
    }
    ops.push_back(op);
    if (op.op == 0x08) return ops;  // END: what follows is padding
  }
  *error = "no END";
  return {};
}

// Reduces UTF-16 to printable ASCII, with '?' for other code units. It stops at a null or the end
// of the data and ignores an odd last byte.
std::string UiName(std::span<const uint8_t> d) {
  std::string s;
  for (size_t i = 0; i + 1 < d.size(); i += 2) {
    const uint16_t c = Get16(d, i);
    if (c == 0) break;
    s.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  }
  return s;
}

}  // namespace cores::fv
