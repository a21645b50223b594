// Declarative board layouts: every area of the BIOS region of a variant,
// with the owner that fills it, taken from the flash layout headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imagebuilder/Bytes.h"
#include "imagebuilder/Descriptor.h"

namespace imagebuilder {

enum class AreaKind {
  Data,            // erased unless a filler writes it
  FirmwareVolume,  // FFS2 volume built from files
  NvStorage,       // NV-storage volume: header, empty "$VSS" store, FTW areas
};

struct Area {
  std::string name;
  std::uint32_t base = 0;  // CPU address
  std::uint32_t size = 0;
  AreaKind kind = AreaKind::Data;
  std::string parent;      // empty for a top-level area
  std::string owner;       // who fills it, in words
  std::optional<Guid> volumeName;  // firmware volumes: name in the extended header
  std::uint32_t end() const { return base + size; }
};

// Area names used by the layouts (fillers register against these).
namespace area {
inline constexpr std::string_view kHeadData = "HeadData";
inline constexpr std::string_view kFvMain = "FvMain";
inline constexpr std::string_view kErstStore = "ErstStore";
inline constexpr std::string_view kVariableDefaults = "VariableDefaults";  // second variant
inline constexpr std::string_view kMemoryConfig = "MemoryConfig";
inline constexpr std::string_view kMicrocode = "Microcode";
inline constexpr std::string_view kDmi = "Dmi";
inline constexpr std::string_view kDeviceMap = "DeviceMap";
inline constexpr std::string_view kGpnv = "Gpnv";
inline constexpr std::string_view kGpnvHeader = "GpnvHeader";
inline constexpr std::string_view kEventLog = "EventLog";
inline constexpr std::string_view kGpnvBlock1 = "GpnvBlock1";
inline constexpr std::string_view kGpnvBlock2 = "GpnvBlock2";
inline constexpr std::string_view kGpnvBlock3 = "GpnvBlock3";
inline constexpr std::string_view kReserved0 = "Reserved0";        // second variant
inline constexpr std::string_view kOemActivation = "OemActivation";  // first variant
inline constexpr std::string_view kBvdt = "Bvdt";
inline constexpr std::string_view kReserved1 = "Reserved1";
inline constexpr std::string_view kFit = "Fit";                    // second variant
inline constexpr std::string_view kNvStorage = "NvStorage";
inline constexpr std::string_view kNvVariableStore = "NvVariableStore";
inline constexpr std::string_view kFtwWorking = "FtwWorking";
inline constexpr std::string_view kFtwSpare = "FtwSpare";
inline constexpr std::string_view kUpdateFlag = "UpdateFlag";
inline constexpr std::string_view kFactoryCopy = "FactoryCopy";
inline constexpr std::string_view kReserved2 = "Reserved2";
inline constexpr std::string_view kFvBoot = "FvBoot";
}  // namespace area

struct BoardLayout {
  int variant = 1;
  std::uint32_t partBase = 0xFF000000;  // CPU address of linear address 0
  std::uint32_t partSize = 0x01000000;
  std::uint32_t biosBase = 0xFF800000;
  std::uint32_t biosSize = 0x00800000;
  std::vector<Area> areas;
  DescriptorConfig descriptor;
  MeRegionConfig me;
  std::uint8_t gbeMac[6] = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x01};

  const Area* Find(std::string_view name) const;
  const Area& Get(std::string_view name) const;  // throws for an unknown name
  /// Linear offset of a CPU address in the part.
  std::uint32_t OffsetOf(std::uint32_t address) const { return address - partBase; }
  /// Every rule the layout must keep; empty when it is sound: areas inside
  /// the BIOS region, children inside their parents, siblings disjoint,
  /// top-level areas covering the BIOS region without gaps, volumes a whole
  /// number of 4 KiB blocks, unique names.
  std::vector<std::string> Validate() const;
};

/// The layout of board variant 1 or 2 (throws for another value).
BoardLayout BoardLayoutFor(int variant);

}  // namespace imagebuilder
