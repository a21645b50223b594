/** @file
  Print level in DXE (boot-service, runtime and SMM-capable DXE drivers).

  The mask is settled by the first call that reaches either the variable
  service or the debug-mask HOB; until then each call tries again. After
  ExitBootServices no service is touched. Each module installs its own
  debug-mask protocol on its image handle.
**/
#include <PiDxe.h>
#include <Guid/EventGroup.h>
#include <Guid/HobList.h>
#include <Protocol/DebugMask.h>
#include <Library/DebugLevelLib.h>
#include <Library/DebugPrintErrorLevelLib.h>

#ifndef BOARD_VARIANT
// Serves print-level queries from one cached mask, which starts at the default and is replaced
// when a platform setting can be read. The constructor has to run first, because it stores the
// system table the lookup goes through, publishes the mask as a protocol and registers the exit
// notification. The library functions and the protocol functions work on the same cached value.
#define BOARD_VARIANT  1
#endif

namespace {

UINT32            mCachedMask  = DEBUG_MASK_DEFAULT;
BOOLEAN           mDetermined  = FALSE;
BOOLEAN           mAtRuntime   = FALSE;
EFI_SYSTEM_TABLE  *mSystemTable = NULL;
EFI_EVENT         mExitBootServicesEvent = NULL;
EFI_HANDLE        mImageHandle = NULL;
// Static storage keeps the Setup variable off the caller's stack. GetVariable needs room for the
// whole variable, although a single byte of it is used.
UINT8             mVariableBuffer[SETUP_VARIABLE_SIZE_V1];

EFI_STATUS EFIAPI GetDebugMask (IN EFI_DEBUG_MASK_PROTOCOL *This, IN OUT UINTN *CurrentDebugMask);
EFI_STATUS EFIAPI SetDebugMask (IN EFI_DEBUG_MASK_PROTOCOL *This, IN UINTN NewDebugMask);

EFI_DEBUG_MASK_PROTOCOL  mDebugMaskProtocol = { EFI_DEBUG_MASK_REVISION, GetDebugMask, SetDebugMask };

EFI_STATUS
EFIAPI
GetDebugMask (
  IN EFI_DEBUG_MASK_PROTOCOL  *This,
  IN OUT UINTN                *CurrentDebugMask
  )
{
  (void)This;
  if (CurrentDebugMask == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  *CurrentDebugMask = (UINTN)mCachedMask;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
SetDebugMask (
  IN EFI_DEBUG_MASK_PROTOCOL  *This,
  IN UINTN                    NewDebugMask
  )
{
  (void)This;
  // The protocol carries the mask as UINTN, so in 64-bit code the upper half is dropped:
  // 0x100000002 is stored as 2.
  mCachedMask = (UINT32)NewDebugMask;
  return EFI_SUCCESS;
}

VOID
EFIAPI
OnExitBootServices (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  (void)Event;
  (void)Context;
  mAtRuntime = TRUE;
}

BOOLEAN
SameGuid (const EFI_GUID *Left, const EFI_GUID *Right)
{
  const UINT8  *A = (const UINT8 *)Left;
  const UINT8  *B = (const UINT8 *)Right;

  for (UINTN Index = 0; Index < sizeof (EFI_GUID); Index++) {
    if (A[Index] != B[Index]) {
      return FALSE;
    }
  }

  return TRUE;
}

const VOID *
FindHobList (EFI_SYSTEM_TABLE *SystemTable)
{
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    if (SameGuid (&SystemTable->ConfigurationTable[Index].VendorGuid, &gEfiHobListGuid)) {
      return SystemTable->ConfigurationTable[Index].VendorTable;
    }
  }

  // Without a HOB list entry the NULL goes on to DebugMaskFindInHobList, which rejects it, so the
  // mask stays unsettled.
  return NULL;
}

} // namespace

UINT32
EFIAPI
GetDebugPrintErrorLevel (
  VOID
  )
{
  if (mSystemTable == NULL) {
    return DEBUG_MASK_DEFAULT;
  }

  if (mDetermined || mAtRuntime) {
    return mCachedMask;
  }

  //
  // Variables are not read from notify functions above TPL_CALLBACK.
  //
  EFI_BOOT_SERVICES  *BootServices = mSystemTable->BootServices;
  // Boot services offer no plain query for the current TPL. Raising to the highest level returns
  // the previous one, and it is restored at once. A caller at TPL_NOTIFY therefore gets the cached
  // mask, and a later call at a lower level can still do the lookup.
  EFI_TPL            OldTpl        = BootServices->RaiseTPL (TPL_HIGH_LEVEL);
  BootServices->RestoreTPL (OldTpl);
  if (OldTpl > TPL_CALLBACK) {
    return mCachedMask;
  }

  UINTN       Size;
  EFI_STATUS  Status;
  if constexpr (BOARD_VARIANT == 1) {
    Size   = SETUP_VARIABLE_SIZE_V1;
    Status = mSystemTable->RuntimeServices->GetVariable (
                             (CHAR16 *)SETUP_VARIABLE_NAME, &gSystemConfigurationGuid, NULL, &Size, mVariableBuffer);
  } else {
    Size   = sizeof (DEBUG_MESSAGE_CONFIG);
    Status = mSystemTable->RuntimeServices->GetVariable (
                             (CHAR16 *)DEBUG_MESSAGE_CONFIG_NAME, &gDebugMaskHobGuid, NULL, &Size, mVariableBuffer);
  }

  // This status means the variable service is not installed yet, so the HOB is the only source. If
  // it is missing too, mDetermined stays FALSE and the next call starts over.
  if (Status == EFI_NOT_AVAILABLE_YET) {
    UINT32  Mask;
    if (DebugMaskFindInHobList (FindHobList (mSystemTable), &Mask)) {
      mCachedMask = Mask;
      mDetermined = TRUE;
    }

    return mCachedMask;
  }

  // Every other status settles the matter, errors included: a variable that does not exist is not
  // looked up again, and the cached mask stands.
  mDetermined = TRUE;
  if (EFI_ERROR (Status)) {
    return mCachedMask;
  }

  if constexpr (BOARD_VARIANT == 1) {
    // The selector is a zero-based offset, so the size must exceed it. With the selector at byte
    // 4007, a variable of 4007 bytes ends just before it and 4008 is the smallest that works.
    if (Size > SETUP_DEBUG_PRINT_LEVEL) {
      mCachedMask = DebugLevelToPrintMask (mVariableBuffer[SETUP_DEBUG_PRINT_LEVEL]);
    }
  } else {
    if (Size >= sizeof (DEBUG_MESSAGE_CONFIG)) {
      mCachedMask = DebugMessageConfigToPrintMask ((const DEBUG_MESSAGE_CONFIG *)mVariableBuffer, DEBUG_MASK_DEFAULT);
    }
  }

  return mCachedMask;
}

EFI_STATUS
EFIAPI
DebugLevelLibDxeConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  mCachedMask  = DEBUG_MASK_DEFAULT;
  mDetermined  = FALSE;
  mAtRuntime   = FALSE;
  mSystemTable = SystemTable;
  mImageHandle = ImageHandle;

  EFI_STATUS  Status = SystemTable->BootServices->InstallProtocolInterface (
                                                    &mImageHandle,
                                                    &gEfiDebugMaskProtocolGuid,
                                                    EFI_NATIVE_INTERFACE,
                                                    &mDebugMaskProtocol
                                                    );
  if (!EFI_ERROR (Status)) {
    Status = SystemTable->BootServices->CreateEventEx (
                                          EVT_NOTIFY_SIGNAL,
                                          TPL_CALLBACK,
                                          OnExitBootServices,
                                          NULL,
                                          &gEfiEventExitBootServicesGuid,
                                          &mExitBootServicesEvent
                                          );
  }

  // An early lookup lets the driver's first messages follow the setting when a source is already
  // available. The return value is not needed, since the result is cached.
  GetDebugPrintErrorLevel ();
  return Status;
}

EFI_STATUS
EFIAPI
DebugLevelLibDxeDestructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  (void)ImageHandle;
  // The event is NULL if it was never created. An open event would still call into this image
  // after it is unloaded.
  if (mExitBootServicesEvent != NULL) {
    SystemTable->BootServices->CloseEvent (mExitBootServicesEvent);
    mExitBootServicesEvent = NULL;
  }

  SystemTable->BootServices->UninstallProtocolInterface (mImageHandle, &gEfiDebugMaskProtocolGuid, &mDebugMaskProtocol);
  return EFI_SUCCESS;
}

BOOLEAN
EFIAPI
SetDebugPrintErrorLevel (
  UINT32  ErrorLevel
  )
{
  mCachedMask = ErrorLevel;
  return TRUE;
}
