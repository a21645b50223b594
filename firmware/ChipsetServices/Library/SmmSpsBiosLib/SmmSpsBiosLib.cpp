/** @file
  SMM SPS BIOS library.
**/
#include <PiSmm.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/SmmSpsBiosLib.h>
#include <Protocol/SmmSpsMeUpgradeSupport.h>

#ifndef SPS_SUPPORT
// Defaults to 1 when the build does not define it. With 0, the write hook, the completion call and
// the protect map return EFI_UNSUPPORTED before doing anything else.
#define SPS_SUPPORT  1
#endif

static SMM_SPS_ME_UPGRADE_SUPPORT_PROTOCOL  *mSpsUpgrade = NULL;

// Looks the protocol up on first use and keeps the pointer. A failure is not remembered, so the
// next call tries again.
static EFI_STATUS
LocateSpsUpgrade (
  VOID
  )
{
  EFI_STATUS  Status;

  if (mSpsUpgrade != NULL) {
    return EFI_SUCCESS;
  }
  if (gSmst == NULL) {
    return EFI_NOT_STARTED;
  }
  Status = gSmst->SmmLocateProtocol (&gSmmSpsMeUpgradeSupportProtocolGuid, NULL, (VOID **)&mSpsUpgrade);
  if (EFI_ERROR (Status) || (mSpsUpgrade == NULL)) {
    // A failed lookup must leave NULL here, or the next call would take the early success return
    // with a bad pointer.
    mSpsUpgrade = NULL;
    DEBUG ((DEBUG_INFO, "[SMM SPS BIOS LIB] INFO: Locate SMM SPS ME Upgrade Protocol => (%r)\n", Status));
    return EFI_NOT_STARTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
SmmSpsBiosMeRegionWriteHook (
  IN UINTN  Address,
  IN UINTN  Size
  )
{
  if (!SPS_SUPPORT) {
    return EFI_UNSUPPORTED;
  }
  if (EFI_ERROR (LocateSpsUpgrade ())) {
    return EFI_NOT_STARTED;
  }
  return mSpsUpgrade->MeRegionWriteHook (mSpsUpgrade, Address, Size);
}

EFI_STATUS
EFIAPI
SmmSpsBiosUpgradeComplete (
  VOID
  )
{
  if (!SPS_SUPPORT) {
    return EFI_UNSUPPORTED;
  }
  if (EFI_ERROR (LocateSpsUpgrade ())) {
    return EFI_NOT_STARTED;
  }
  return mSpsUpgrade->UpgradeComplete (mSpsUpgrade);
}

EFI_STATUS
EFIAPI
SmmSpsBiosGetProtectMap (
  OUT VOID       *Buffer,
  IN OUT UINT32  *Count
  )
{
  //
  // The protect map is not fetched: the flash keeps no SPI protected ranges
  // for the ME update.
  //
  if (!SPS_SUPPORT) {
    return EFI_UNSUPPORTED;
  }
  if (Count == NULL) {
    // Count is required, while Buffer is never touched.
    return EFI_INVALID_PARAMETER;
  }
  *Count = 0;
  return EFI_SUCCESS;
}

VOID
EFIAPI
SmmSpsBiosCmosWrite (
  IN UINT16  IndexPort,
  IN UINT16  DataPort,
  IN UINT8   Index,
  IN UINT8   Value
  )
{
  BOOLEAN  Enabled;

  // The index and data writes form a pair: an interrupt handler selecting another index in between
  // would redirect the value.
  Enabled = SaveAndDisableInterrupts ();
  IoWrite8 (IndexPort, Index);
  IoWrite8 (DataPort, Value);
  // Interrupts come back on only if they were on at entry.
  if (Enabled) {
    EnableInterrupts ();
  }
}

VOID
EFIAPI
SmmSpsBiosLibReset (
  VOID
  )
{
  // Forces a fresh lookup on the next call.
  mSpsUpgrade = NULL;
}
