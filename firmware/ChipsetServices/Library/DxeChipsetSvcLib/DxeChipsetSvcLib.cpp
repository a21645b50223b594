/** @file
  Client of the DXE chipset services (see the header).
**/
#include <Library/DxeChipsetSvcLib.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

DXE_CHIPSET_SERVICES_PROTOCOL  *mDxeChipsetSvc = NULL;

/**
  TRUE when the kept table has Size covering the member at byte Offset and the
  member is set; otherwise prints the member's message.
**/
BOOLEAN
MemberCallable (
  IN UINTN        Offset,
  IN const VOID   *Member,
  IN const CHAR8  *Name
  )
{
  if ((mDxeChipsetSvc != NULL) && (mDxeChipsetSvc->Size >= DXE_CHIPSET_SERVICES_SIZE_FOR (Offset)) &&
      (Member != NULL)) {
    return TRUE;
  }
  DEBUG ((DEBUG_ERROR, "V5N DXE Chipset Services can not be found or member %a() isn't implement!\n", Name));
  return FALSE;
}

}  // namespace

//
// The member is read only after Size was found to cover it: a shorter table
// may end before the member's slot.
//
#define MEMBER_OF(Field) \
  ((mDxeChipsetSvc != NULL) && (mDxeChipsetSvc->Size >= DXE_CHIPSET_SERVICES_SIZE_FOR (OFFSET_OF (DXE_CHIPSET_SERVICES_PROTOCOL, Field))) \
     ? (const VOID *)mDxeChipsetSvc->Field : (const VOID *)NULL)

EFI_STATUS
EFIAPI
DxeChipsetSvcLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  (VOID)ImageHandle;
  (VOID)SystemTable;
  mDxeChipsetSvc = NULL;
  if (EFI_ERROR (gBS->LocateProtocol (&gDxeChipsetServicesProtocolGuid, NULL, (VOID **)&mDxeChipsetSvc))) {
    mDxeChipsetSvc = NULL;
  }
  if (mDxeChipsetSvc == NULL) {
    DEBUG ((DEBUG_ERROR, "V5N DXE Chipset Services can not be found!\n"));
  }
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
LegacyRegionAccessCtrl (
  IN UINT32  Start,
  IN UINT32  Length,
  IN UINT32  Mode
  )
{
  if (!MemberCallable (OFFSET_OF (DXE_CHIPSET_SERVICES_PROTOCOL, LegacyRegionAccessCtrl),
         MEMBER_OF (LegacyRegionAccessCtrl), "LegacyRegionAccessCtrl")) {
    return EFI_UNSUPPORTED;
  }
  return mDxeChipsetSvc->LegacyRegionAccessCtrl (Start, Length, Mode);
}

EFI_STATUS
EFIAPI
ProgramChipsetSsid (
  IN UINT8   Bus,
  IN UINT8   Device,
  IN UINT8   Function,
  IN UINT16  VendorId,
  IN UINT16  DeviceId,
  IN UINT32  SsidSvid
  )
{
  if (!MemberCallable (OFFSET_OF (DXE_CHIPSET_SERVICES_PROTOCOL, ProgramChipsetSsid),
         MEMBER_OF (ProgramChipsetSsid), "ProgramChipsetSsid")) {
    return EFI_UNSUPPORTED;
  }
  return mDxeChipsetSvc->ProgramChipsetSsid (Bus, Device, Function, VendorId, DeviceId, SsidSvid);
}

EFI_STATUS
EFIAPI
SkipGetPciRom (
  IN UINTN  PciAddress
  )
{
  if (!MemberCallable (OFFSET_OF (DXE_CHIPSET_SERVICES_PROTOCOL, SkipGetPciRom),
         MEMBER_OF (SkipGetPciRom), "SkipGetPciRom")) {
    return EFI_UNSUPPORTED;
  }
  return mDxeChipsetSvc->SkipGetPciRom (PciAddress);
}

EFI_STATUS
EFIAPI
GetBiosProtectTable (
  OUT BIOS_PROTECT_TABLE_ENTRY  **Table,
  OUT UINT8                     *Count
  )
{
  if (!MemberCallable (OFFSET_OF (DXE_CHIPSET_SERVICES_PROTOCOL, GetBiosProtectTable),
         MEMBER_OF (GetBiosProtectTable), "GetBiosProtectTable")) {
    return EFI_UNSUPPORTED;
  }
  return mDxeChipsetSvc->GetBiosProtectTable (Table, Count);
}
