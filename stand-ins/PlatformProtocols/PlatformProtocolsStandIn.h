// Producers of the platform protocols that the BIOS modules read but that
// lie outside the system, as C++ DXE drivers for the simulated board:
//
//   "GlobalNvsAreaDxe"       GLOBAL_NVS_AREA_PROTOCOL: two zeroed ACPI NVS
//                            areas below 4 GiB (Area, Area2)
//   "DxeChipsetServicesDxe"  DXE_CHIPSET_SERVICES_PROTOCOL with the board's
//                            BIOS protect table
//   "PlatformTypeDxe"        the platform-type record (type at byte 180)
//
// RegisterPlatformProtocols makes the three names known to a loader, so a
// boot plan lists them as drivers:
//
//   standin::RegisterPlatformProtocols(loader, board.variant());
//   plan.drivers = {{"GlobalNvsAreaDxe"}, {"DxeChipsetServicesDxe"}, {"PlatformTypeDxe"}, ...};
#pragma once

#include <Uefi.h>
#include <Protocol/DxeChipsetServices.h>

#include <vector>

namespace cores {
class ImageLoader;
}

namespace standin {

inline constexpr const char* kGlobalNvsAreaDxe = "GlobalNvsAreaDxe";
inline constexpr const char* kDxeChipsetServicesDxe = "DxeChipsetServicesDxe";
inline constexpr const char* kPlatformTypeDxe = "PlatformTypeDxe";

// The protect table of a board variant: the areas that stay closed to
// writes once the BIOS region is locked (main and boot volumes, microcode,
// flash device map, version table), at most five (one per PR register).
std::vector<BIOS_PROTECT_TABLE_ENTRY> BiosProtectTable(int variant);

// What the chipset services answer (settable by tests).
struct DxeChipsetServicesOptions {
  UINT32 size = sizeof(DXE_CHIPSET_SERVICES_PROTOCOL);  // Size field (tests shrink it)
  bool withProtectTable = true;                          // member at byte 104 set
  bool withLegacyRegion = true;                          // member at byte 32 set
  bool withSsid = true;                                  // member at byte 40 set
  bool withSkipPciRom = true;                            // member at byte 88 set
};

// Entries of the three drivers.
EFI_STATUS GlobalNvsAreaDxeEntry(void* image, void* systemTable);
EFI_STATUS PlatformTypeDxeEntry(void* image, void* systemTable);

void RegisterPlatformProtocols(cores::ImageLoader& loader, int variant, DxeChipsetServicesOptions options = {});

}  // namespace standin
