// Firmware volume reader of the host cores: checks a volume header, walks its
// files and a file's sections the way the PEI and DXE cores of a board do,
// over bytes that may be anything (the flash can be damaged or hostile).
// Nothing here throws or reads outside the span it is given.
//
//   cores::fv::Volume v;
//   if (auto err = cores::fv::CheckVolume(bytes, &v); !err.empty()) { /* unusable */ }
//   cores::fv::FileWalk walk = cores::fv::WalkFiles(bytes, v);
//   for (const auto& f : walk.files) if (f.usable()) { ... fv::WalkSections(bytes.subspan(f.dataOffset, f.dataSize)) ... }
//
// Rules: the header needs "_FVH", revision 2, an even HeaderLength that
// covers a block map ending in {0,0} whose blocks add up to FvLength, a
// 16-bit sum of zero and a FvLength within the bytes given; an extended
// header must lie inside the volume. Files start 8-byte aligned after the
// (extended) header; a header of erased bytes ends the walk (free space).
// A file whose size runs outside the volume ends the walk: nothing behind it
// can be found. A file with a wrong header checksum, a wrong data checksum or
// a state other than "data valid" is listed with its problem and skipped by
// the services; deleted files are passed over silently.
#pragma once

#include <PiPei.h>
#include <Pi/PiFirmwareFile.h>
#include <Pi/PiFirmwareVolume.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cores::fv {

struct Volume {
  EFI_GUID fileSystem{};
  uint64_t length = 0;
  uint32_t attributes = 0;
  uint16_t headerLength = 0;
  std::optional<EFI_GUID> name;  // from the extended header
  uint32_t firstFile = 0;        // offset of the first file
  bool erasePolarity = true;     // erased bytes are 0xFF
  bool ffs = false;              // an FFS (v2 or v3) file system
};

// Empty when the header is sound, else why not (in words).
std::string CheckVolume(std::span<const uint8_t> bytes, Volume* out);

enum class FileProblem : uint8_t {
  kNone,
  kHeaderChecksum,  // header sum not zero
  kDataChecksum,    // data sum (or the fixed 0xAA) wrong
  kIncomplete,      // state: header or data never completed
};
const char* Describe(FileProblem p);

struct File {
  EFI_GUID name{};
  uint8_t type = 0;
  uint8_t attributes = 0;
  uint8_t state = 0;        // the highest state bit set (erase polarity applied)
  uint32_t offset = 0;      // of the header, from the volume start
  uint32_t size = 0;        // header included
  uint32_t headerSize = 0;  // 24 or 32
  uint32_t dataOffset = 0;  // from the volume start
  uint32_t dataSize = 0;
  FileProblem problem = FileProblem::kNone;
  bool usable() const { return problem == FileProblem::kNone; }
};

struct FileWalk {
  std::vector<File> files;  // deleted files left out
  std::string stop;         // empty: the walk reached the end (or free space)
  uint32_t stopOffset = 0;  // where a damaged walk ended
};

// Walks the files of a volume already checked with CheckVolume. At most
// `limit` files are listed (a guard against a volume of tiny files).
FileWalk WalkFiles(std::span<const uint8_t> volume, const Volume& v, size_t limit = 65536);

struct Section {
  uint8_t type = 0;
  uint32_t offset = 0;      // of the header, from the start of the file data
  uint32_t headerSize = 0;  // 4 or 8
  uint32_t size = 0;        // header included
  uint32_t dataOffset() const { return offset + headerSize; }
  uint32_t dataSize() const { return size - headerSize; }
};

struct SectionWalk {
  std::vector<Section> sections;
  std::string stop;  // empty: the sections fill the data exactly (up to alignment)
};

// Walks the leaf sections of a file's data (encapsulations are listed as
// sections, not opened).
SectionWalk WalkSections(std::span<const uint8_t> data, size_t limit = 4096);

// The index-th (from 0) section of a type, or nullptr.
const Section* FindSection(const SectionWalk& walk, uint8_t type, size_t instance = 0);

// Decodes a binary dependency expression into its opcodes. Empty result and
// `error` set for a malformed one (no END, cut-short GUID, unknown opcode).
struct DepexOp {
  uint8_t op;
  EFI_GUID guid;  // PUSH, BEFORE, AFTER
};
std::vector<DepexOp> DecodeDepex(std::span<const uint8_t> bytes, std::string* error);

// Text of a user-interface section's data (UCS-2, NUL-terminated), ASCII only.
std::string UiName(std::span<const uint8_t> data);

// "8-4-4-4-12" upper-case text of a GUID.
std::string GuidText(const EFI_GUID& g);

// The FFS file-system GUIDs (v2 and v3).
bool IsFfsFileSystem(const EFI_GUID& g);

}  // namespace cores::fv
