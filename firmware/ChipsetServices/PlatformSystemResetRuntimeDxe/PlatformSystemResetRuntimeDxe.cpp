/** @file
  The platform's ResetSystem runtime service.

  The handler replaces ResetSystem in the runtime services table (whose
  header CRC is computed again, so the table stays valid) and routes every
  reset to the PCH reset protocol; the reset architectural protocol then
  announces the service. A warm reset asked for from SMM becomes a cold
  one: the processors' SMM state would not survive a warm reset.

  Rules of the handler:
  - Before ExitBootServices it asks the SMM base protocol whether it runs
    in SMM. After it, boot services and their memory are gone and the
    callers are the operating system (SMM code resets through the SMM
    runtime protocol): the handler touches neither and takes the call as
    made outside SMM, so an OS warm reset stays warm.
  - Without the PCH reset protocol at load nothing is installed and the
    platform's ResetSystem stays in place: a reset must never call through
    a missing protocol.
  - The kept protocol pointer is the only pointer converted at the
    virtual-address change (the protocol converts its own members).
**/
#include <PiDxe.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/PchReset.h>
#include <Protocol/Reset.h>
#include <Protocol/SmmBase2.h>

EFI_STATUS EFIAPI PlatformSystemResetEntry (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

namespace {

PCH_RESET_PROTOCOL  *mPchReset;
BOOLEAN             mBootServicesExited;
EFI_EVENT           mExitBootServicesEvent;
EFI_EVENT           mVirtualAddressChangeEvent;

/**
  TRUE only while boot services exist and the SMM base protocol says the
  caller runs in SMM.
**/
BOOLEAN
CalledFromSmm (
  VOID
  )
{
  EFI_SMM_BASE2_PROTOCOL  *SmmBase2;
  BOOLEAN                 InSmram;

  if (mBootServicesExited) {
    return FALSE;
  }
  if (EFI_ERROR (gBS->LocateProtocol (&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&SmmBase2)) || SmmBase2 == NULL) {
    return FALSE;
  }
  InSmram = FALSE;
  if (EFI_ERROR (SmmBase2->InSmm (SmmBase2, &InSmram))) {
    return FALSE;
  }
  return InSmram;
}

VOID
EFIAPI
ResetSystem (
  IN EFI_RESET_TYPE  ResetType,
  IN EFI_STATUS      ResetStatus,
  IN UINTN           DataSize,
  IN VOID            *ResetData OPTIONAL
  )
{
  PCH_RESET_TYPE  PchResetType;

  (VOID)ResetStatus;
  (VOID)DataSize;
  (VOID)ResetData;
  if (ResetType == EfiResetWarm) {
    PchResetType = CalledFromSmm () ? ColdReset : WarmReset;
  } else {
    PchResetType = (PCH_RESET_TYPE)ResetType;
  }
  mPchReset->Reset (mPchReset, PchResetType);
  //
  // The reset did not happen.
  //
  ASSERT (FALSE);
}

VOID
EFIAPI
OnExitBootServices (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  (VOID)Event;
  (VOID)Context;
  mBootServicesExited = TRUE;
}

VOID
EFIAPI
OnVirtualAddressChange (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  (VOID)Event;
  (VOID)Context;
  gRT->ConvertPointer (EFI_OPTIONAL_PTR, (VOID **)&mPchReset);
}

}  // namespace

EFI_STATUS
EFIAPI
PlatformSystemResetEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;
  EFI_HANDLE  Handle;
  VOID        *Installed;

  (VOID)ImageHandle;
  (VOID)SystemTable;
  Status = gBS->LocateProtocol (&gPchResetProtocolGuid, NULL, (VOID **)&mPchReset);
  if (EFI_ERROR (Status) || mPchReset == NULL) {
    DEBUG ((DEBUG_ERROR, "PlatformSystemReset: PCH reset protocol not found (%r), ResetSystem left as it is\n",
      EFI_ERROR (Status) ? Status : EFI_NOT_FOUND));
    mPchReset = NULL;
    return EFI_ERROR (Status) ? Status : EFI_NOT_FOUND;
  }
  if (!EFI_ERROR (gBS->LocateProtocol (&gEfiResetArchProtocolGuid, NULL, &Installed))) {
#ifndef MDEPKG_NDEBUG
    if (DebugAssertEnabled ()) {
      DebugAssert (__FILE__, __LINE__, "&gEfiResetArchProtocolGuid already installed in database");
    }
#endif
  }

  //
  // The handler needs to know when boot services are gone before it can be
  // reached at all.
  //
  Status = gBS->CreateEvent (EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, OnExitBootServices, NULL,
                  &mExitBootServicesEvent);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "PlatformSystemReset: no exit-boot-services event (%r)\n", Status));
    return Status;
  }

  gRT->ResetSystem = ResetSystem;
  gRT->Hdr.CRC32   = 0;
  gRT->Hdr.CRC32   = CalculateCrc32 (gRT, gRT->Hdr.HeaderSize);

  Handle = NULL;
  Status = gBS->InstallProtocolInterface (&Handle, &gEfiResetArchProtocolGuid, EFI_NATIVE_INTERFACE, NULL);
  ASSERT_EFI_ERROR (Status);

  Status = gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnVirtualAddressChange, NULL,
                  &gEfiEventVirtualAddressChangeGuid, &mVirtualAddressChangeEvent);
  ASSERT_EFI_ERROR (Status);
  return Status;
}
