// Firmware volumes and FFS files: encoders for sections and files, and a
// volume builder that lays files out with the alignment and checksum rules of
// the firmware file system.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "imagebuilder/Bytes.h"

namespace imagebuilder {

// Well-known GUIDs used by the builder.
extern const Guid kFfs2FileSystemGuid;   // FFS2 volumes
extern const Guid kNvDataFvGuid;         // NV-storage volume
extern const Guid kVolumeTopFileGuid;    // last file of a boot volume

/// One encoded section (header + body), not padded.
Bytes EncodeSection(std::uint8_t type, std::span<const std::uint8_t> body);
Bytes RawSection(std::span<const std::uint8_t> data);
Bytes UserInterfaceSection(std::u16string_view name);
Bytes VersionSection(std::uint16_t buildNumber, std::u16string_view version);
/// Concatenates sections, each starting 4-byte aligned (gaps zero-filled).
Bytes JoinSections(const std::vector<Bytes>& sections);

struct FfsFile {
  Guid name;
  std::uint8_t type = 0x02;          // EFI_FV_FILETYPE_FREEFORM
  Bytes body;                        // everything after the file header
  bool dataChecksum = true;          // FFS_ATTRIB_CHECKSUM, else the fixed 0xAA
  std::uint32_t dataAlignment = 8;   // 8, 16, 128, 512, 1K, 4K, 32K or 64K: alignment of the body
  bool fixed = false;                // FFS_ATTRIB_FIXED
};

/// Encodes a file (24-byte header, or the 32-byte form above 16 MiB) for a
/// volume whose erase polarity is 1. The result is not padded.
Bytes EncodeFfsFile(const FfsFile& file);

/// Size of the header EncodeFfsFile uses for a body of this size.
std::uint32_t FfsHeaderSize(std::size_t bodySize);

/// Attributes of code volumes and of the NV-storage volume.
inline constexpr std::uint32_t kCodeVolumeAttributes = 0x0004FEFF;
inline constexpr std::uint32_t kNvVolumeAttributes = 0x00040C36;

struct VolumeSpec {
  Guid fileSystem = kFfs2FileSystemGuid;
  std::optional<Guid> name;          // written in an extended header when set
  std::uint32_t size = 0;            // FvLength
  std::uint32_t blockSize = 0x1000;
  std::uint32_t attributes = kCodeVolumeAttributes;
};

/// Encodes just the volume header with its block map (and, with a name, the
/// pad file carrying the extended header); returns the header bytes and
/// reports where files may start.
Bytes EncodeVolumeHeader(const VolumeSpec& spec, std::uint32_t* firstFileOffset);

class VolumeBuilder {
 public:
  explicit VolumeBuilder(VolumeSpec spec);

  const VolumeSpec& spec() const { return spec_; }
  /// Adds a file; files are laid out in the order added. A file whose name
  /// is already present is refused.
  void AddFile(FfsFile file);
  /// Places this file at the very end of the volume (a volume top file).
  void SetTopFile(FfsFile file);
  const std::vector<FfsFile>& files() const { return files_; }

  /// The complete volume, FvLength bytes; throws when the files do not fit.
  Bytes Build() const;

 private:
  VolumeSpec spec_;
  std::vector<FfsFile> files_;
  std::optional<FfsFile> topFile_;
};

/// A decoded view of a volume, used by tests and by dumps.
struct ParsedFile {
  Guid name;
  std::uint8_t type;
  std::uint8_t attributes;
  std::uint8_t state;
  std::uint32_t offset;  // from the volume start
  std::uint32_t size;    // header included
  std::uint32_t headerSize;
};
struct ParsedVolume {
  Guid fileSystem;
  std::uint64_t length;
  std::uint32_t attributes;
  std::uint16_t headerLength;
  std::optional<Guid> name;
  std::vector<ParsedFile> files;
};
/// Parses and checks a volume: header checksum, block map, file header and
/// data checksums, 8-byte file alignment, erased free space. Throws
/// ImageBuildError naming the first fault.
ParsedVolume ParseVolume(std::span<const std::uint8_t> volume);

}  // namespace imagebuilder
