// Board flash image builder: builds the complete 16 MiB image of a variant
// from its layout, with hooks through which later pieces fill the areas they
// own.
//
// A filler is registered by area name:
//
//   imagebuilder::FillerRegistry fillers;
//   fillers.AddAreaFiller(imagebuilder::area::kBvdt, [](imagebuilder::FillContext& ctx) {
//     WriteBvdt(ctx.bytes, ctx.options.versionText);   // ctx.bytes: the area's bytes
//   });
//   fillers.AddVolumeFiller(imagebuilder::area::kFvMain, [](imagebuilder::VolumeContext& ctx) {
//     ctx.volume.AddFile(MakeDriverFile(...));           // files go into the volume
//   });
//   fillers.AddAreaFiller(imagebuilder::area::kDeviceMap, WriteMap, imagebuilder::FillStage::Final);
//   Bytes image = imagebuilder::BuildBoardImage({.variant = 1}, fillers);
//
// Order: descriptor, GbE, ME region; then every volume (its default files,
// then its volume fillers, in registration order); then the NV-storage
// volume; then the Content-stage area fillers; then the Final-stage area
// fillers (for tables that digest other areas, such as the device map).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "imagebuilder/Bytes.h"
#include "imagebuilder/Ffs.h"
#include "imagebuilder/Layout.h"

namespace imagebuilder {

struct BuildOptions {
  int variant = 1;
  std::string versionText;  // BIOS version text, for the version-table filler
};

/// A whole image with address helpers.
class FlashImage {
 public:
  FlashImage(const BoardLayout& layout, Bytes bytes);
  std::span<std::uint8_t> At(std::uint32_t address, std::uint32_t size);
  std::span<const std::uint8_t> At(std::uint32_t address, std::uint32_t size) const;
  std::span<std::uint8_t> Area(std::string_view name);
  std::span<const std::uint8_t> Area(std::string_view name) const;
  const Bytes& bytes() const { return bytes_; }
  Bytes& bytes() { return bytes_; }
  const BoardLayout& layout() const { return *layout_; }

 private:
  const BoardLayout* layout_;
  Bytes bytes_;
};

struct FillContext {
  const BoardLayout& layout;
  const imagebuilder::Area& area;
  const BuildOptions& options;
  std::span<std::uint8_t> bytes;  // the area in the image
  FlashImage& image;              // the whole image (other areas, for digests)
};

struct VolumeContext {
  const BoardLayout& layout;
  const imagebuilder::Area& area;
  const BuildOptions& options;
  VolumeBuilder& volume;
};

enum class FillStage { Content, Final };

using AreaFiller = std::function<void(FillContext&)>;
using VolumeFiller = std::function<void(VolumeContext&)>;

class FillerRegistry {
 public:
  void AddAreaFiller(std::string_view areaName, AreaFiller filler, FillStage stage = FillStage::Content);
  void AddVolumeFiller(std::string_view volumeName, VolumeFiller filler);

  struct AreaEntry {
    std::string area;
    AreaFiller filler;
    FillStage stage;
  };
  struct VolumeEntry {
    std::string volume;
    VolumeFiller filler;
  };
  const std::vector<AreaEntry>& areaFillers() const { return areaFillers_; }
  const std::vector<VolumeEntry>& volumeFillers() const { return volumeFillers_; }

 private:
  std::vector<AreaEntry> areaFillers_;
  std::vector<VolumeEntry> volumeFillers_;
};

// The empty variable store written at the start of the NV-storage volume's
// store area (after the volume header).
inline constexpr std::uint32_t kVssSignature = 0x53535624;  // "$VSS"
inline constexpr std::uint8_t kVssFormatted = 0x5A;
inline constexpr std::uint8_t kVssHealthy = 0xFE;
inline constexpr std::uint32_t kVssHeaderSize = 16;

/// Writes an empty, formatted and healthy "$VSS" store header at the start
/// of `store` (Size = the whole span) and erases the rest. For fillers of
/// other variable stores (the second variant's defaults store).
void WriteEmptyVariableStore(std::span<std::uint8_t> store);

/// The "$VSS" store inside the NV-storage volume (from its store header to
/// the end of the variable area) for a filler registered on
/// area::kNvVariableStore, whose FillContext::bytes start at the volume
/// header. Throws when the context is another area or the header is absent.
std::span<std::uint8_t> VariableStoreBytes(const FillContext& ctx);

/// File placed in every code volume by default: a freeform file named after
/// the volume, with a user-interface section and a raw section holding the
/// variant number.
Guid DefaultIdentityFileName(std::string_view volumeName);

/// Volume top file placed at the end of the boot volume by default (a
/// volume filler may replace it with SetTopFile). Its body is the last
/// kVolumeTopFileBodySize bytes below 4 GiB.
inline constexpr std::uint32_t kVolumeTopFileBodySize = 0x48;
FfsFile DefaultVolumeTopFile();

/// Builds the image of the layout. Throws ImageBuildError for an invalid
/// layout, a filler naming an unknown area or a volume, or an area overrun.
Bytes BuildImage(const BoardLayout& layout, const BuildOptions& options, const FillerRegistry& fillers = {});

/// BuildImage with BoardLayoutFor(options.variant).
Bytes BuildBoardImage(const BuildOptions& options, const FillerRegistry& fillers = {});

/// The default image of a board variant (1 or 2; no fillers, no version),
/// built once per process: the contents a simulated board's flash starts
/// with when a test needs a whole image and does not care which.
const Bytes& DefaultBoardImage(int variant);

/// Writes the parts of an image to a directory for outside checks:
/// descriptor.bin, pdr.bin, gbe.bin, me.bin, bios.bin and one file per
/// volume (<AreaName>.fv). Returns the paths written.
std::vector<std::filesystem::path> WriteImageParts(const BoardLayout& layout, std::span<const std::uint8_t> image,
                                                   const std::filesystem::path& directory);

}  // namespace imagebuilder
