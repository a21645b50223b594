/** @file
  Client of the DXE chipset services (DXE_CHIPSET_SERVICES_PROTOCOL) for every
  DXE caller: the constructor locates the protocol once at image start and
  keeps the pointer (NULL, with a message, when it is absent); each forwarder
  calls its member only when the protocol was found, the table's Size covers
  the member and the member is set, and answers EFI_UNSUPPORTED with a
  message otherwise.
**/
#ifndef FIRMWARE_LIBRARY_DXE_CHIPSET_SVC_LIB_H_
#define FIRMWARE_LIBRARY_DXE_CHIPSET_SVC_LIB_H_

#include <Uefi.h>
#include <Protocol/DxeChipsetServices.h>

EFI_STATUS
EFIAPI
DxeChipsetSvcLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

/// Mode 0 (LEGACY_REGION_ACCESS_UNLOCK) opens the region for writing, 1 closes it.
EFI_STATUS
EFIAPI
LegacyRegionAccessCtrl (
  IN UINT32  Start,
  IN UINT32  Length,
  IN UINT32  Mode
  );

EFI_STATUS
EFIAPI
ProgramChipsetSsid (
  IN UINT8   Bus,
  IN UINT8   Device,
  IN UINT8   Function,
  IN UINT16  VendorId,
  IN UINT16  DeviceId,
  IN UINT32  SsidSvid
  );

EFI_STATUS
EFIAPI
SkipGetPciRom (
  IN UINTN  PciAddress
  );

/// *Table is a pool buffer of *Count entries that the caller frees.
EFI_STATUS
EFIAPI
GetBiosProtectTable (
  OUT BIOS_PROTECT_TABLE_ENTRY  **Table,
  OUT UINT8                     *Count
  );

#endif // FIRMWARE_LIBRARY_DXE_CHIPSET_SVC_LIB_H_
