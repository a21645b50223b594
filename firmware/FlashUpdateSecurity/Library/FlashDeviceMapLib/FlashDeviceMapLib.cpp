/** @file
  Lookups in the flash device map (DXE and SMM instance).

  The map's address comes from PcdFlashDeviceMapBase; where no settings
  service exists, the fixed address of the variant's images is used. After
  ExitBootServices a boot-service instance answers every lookup with
  EFI_UNSUPPORTED; the SMM instance keeps answering.
**/
#include <PiSmm.h>
#include <FlashLayoutCommon.h>
#include <Protocol/SmmBase2.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DualModePcdLib.h>
#include <Library/FlashDeviceMapLib.h>
#include <Library/PhysicalAddressLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "FlashDeviceMapInternal.h"

namespace {

// Supplies the shared map lookups with the map's address and the runtime flag, and adds an entry
// count and a variable store search by SKU. The constructor finds out whether the code runs in
// SMM. If so, it keeps the SMM system table; if not, it registers an ExitBootServices event whose
// handler sets the flag that shuts the lookups off.
BOOLEAN                mFdmAtRuntime = FALSE;
EFI_EVENT              mFdmExitBootServicesEvent = NULL;
// Set only inside SMM; a non-NULL value also selects the SMM protocol database over the boot
// services one.
EFI_SMM_SYSTEM_TABLE2  *mFdmSmst = NULL;

constexpr UINT64  kFdmDefaultBase = (BOARD_VARIANT == 2) ? FLASH_DEVICE_MAP_ADDRESS_V2 : FLASH_DEVICE_MAP_ADDRESS_V1;

VOID
EFIAPI
FdmExitBootServicesNotify (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  gBS->CloseEvent (Event);
  // Cleared along with the close so the destructor does not close the event a second time.
  mFdmExitBootServicesEvent = NULL;
  mFdmAtRuntime = TRUE;
}

}  // namespace

UINT64
FdmInstanceMapBase (
  VOID
  )
{
  if (LocatePiPcdInterface () == NULL) {
    return kFdmDefaultBase;
  }
  return LibPcdGetEx64 (&gPlatformDynamicExTokenSpaceGuid, PCD_FLASH_DEVICE_MAP_BASE_TOKEN);
}

BOOLEAN
FdmInstanceAtRuntime (
  VOID
  )
{
  return mFdmAtRuntime;
}

EFI_STATUS
EFIAPI
FdmGetEntryCount (
  OUT UINT8  *Count
  )
{
  if (mFdmAtRuntime) {
    return EFI_UNSUPPORTED;
  }
  if (Count == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  return FdmCountVisibleEntries (Count);
}

EFI_STATUS
EFIAPI
FdmGetVariableStoreRegion (
  IN  UINT16  StoreId,
  IN  UINT8   Instance,
  OUT UINT64  *Address,
  OUT UINT64  *Size
  )
{
  if (mFdmAtRuntime) {
    return EFI_UNSUPPORTED;
  }
  if ((Address == NULL) || (Size == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8  Count;
  if (EFI_ERROR (FdmGetEntryCount (&Count))) {
    return EFI_NOT_FOUND;
  }

  //
  // Current SKU from the settings information service.
  //
  GET_PCD_INFO_PROTOCOL  *PcdInfo = NULL;
  EFI_STATUS             Status;
  if (mFdmSmst != NULL) {
    Status = mFdmSmst->SmmLocateProtocol (&gGetPcdInfoProtocolGuid, NULL, (VOID **)&PcdInfo);
  } else {
    Status = gBS->LocateProtocol (&gGetPcdInfoProtocolGuid, NULL, (VOID **)&PcdInfo);
  }
  // Without the information service the search uses SKU 0, the same one the fallback ends with.
  UINT16  Sku = (!EFI_ERROR (Status) && (PcdInfo != NULL)) ? (UINT16)PcdInfo->GetSku () : 0;

  // At most two passes: with SKU 3 current, stores for SKU 3 are searched first, then those for
  // SKU 0. Matches restarts each time, so Instance counts within one SKU and never across both.
  for (;;) {
    UINT8  Matches = 0;
    // Count covers visible entries of every region type, so it is only an upper bound; FdmGetEntry
    // fails after the last variable store and ends the pass early. Index is wider than Count
    // because a UINT8 could never exceed a Count of 255.
    for (UINT32 Index = 1; Index <= Count; Index++) {
      FDM_VARIABLE_STORE_ID  Id;
      UINT64                 Offset;
      UINT64                 Length;
      UINT32                 Attributes;
      if (EFI_ERROR (FdmGetEntry (&gFdmRegionTypeVariableStoreGuid, (UINT8)Index, (UINT8 *)&Id, &Offset, &Length, &Attributes))) {
        break;
      }
      if ((Id.Flags < FDM_STORE_FLAGS_LIMIT) && (Id.SkuId == Sku) && (Id.StoreId == StoreId)) {
        // Matches is at least 1 when compared, so an Instance of 0 finds nothing.
        if (++Matches == Instance) {
          *Address = FdmGetFlashBase () + Offset;
          *Size    = Length;
          return EFI_SUCCESS;
        }
      }
    }
    if (Sku == 0) {
      return EFI_NOT_FOUND;
    }
    Sku = 0;
  }
}

VOID *
EFIAPI
FdmGetVariableStoreAddress (
  IN UINT16  StoreId,
  IN UINT8   Instance
  )
{
  UINT64  Address;
  UINT64  Size;
  if (EFI_ERROR (FdmGetVariableStoreRegion (StoreId, Instance, &Address, &Size))) {
    return NULL;
  }
  return (VOID *)(UINTN)Address;
}

EFI_STATUS
EFIAPI
FlashDeviceMapLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_BOOT_SERVICES       *Bs       = SystemTable->BootServices;
  EFI_SMM_BASE2_PROTOCOL  *SmmBase2 = NULL;
  BOOLEAN                 InSmram   = FALSE;

  mFdmAtRuntime = FALSE;
  mFdmSmst = NULL;
  mFdmExitBootServicesEvent = NULL;
  // If the protocol is absent, InSmram stays FALSE and the boot services path is taken.
  if (!EFI_ERROR (Bs->LocateProtocol (&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&SmmBase2))) {
    SmmBase2->InSmm (SmmBase2, &InSmram);
  }
  if (InSmram) {
    SmmBase2->GetSmstLocation (SmmBase2, &mFdmSmst);
    // No event is created in SMM, so mFdmAtRuntime stays FALSE there.
    return EFI_SUCCESS;
  }
  return Bs->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_NOTIFY, FdmExitBootServicesNotify, NULL,
                            &gEfiEventExitBootServicesGuid, &mFdmExitBootServicesEvent);
}

EFI_STATUS
EFIAPI
FlashDeviceMapLibDestructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  // Non-NULL only while the event is still open.
  if (mFdmExitBootServicesEvent != NULL) {
    SystemTable->BootServices->CloseEvent (mFdmExitBootServicesEvent);
    mFdmExitBootServicesEvent = NULL;
  }
  return EFI_SUCCESS;
}
