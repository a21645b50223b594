/** @file
  The OEM status and progress hooks, the hook mode and the completion
  variable.
**/
#include <Uefi.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "FunctionalSwitch.h"
#include "EngineInterfaces.h"
#include "EngineLog.h"
#include "PlatformIni.h"
#include "OemFlashHooks.h"
#include "HooksInternal.h"

// Keeps the interface pointers of two optional firmware protocols in module state and forwards
// status codes and progress values to them. The finder functions fill mStatusHook, mProgressHook
// and gOemHookMode, and the report functions only read them, so a report made before its finder
// has run ends in EFI_UNSUPPORTED. Whatever a hook answers goes back to the caller unchanged. The
// completion variable is independent of both hooks and follows the platform.ini settings alone.
EFI_GUID  gOemFlashProgressHookProtocolGuid = OEM_FLASH_PROGRESS_HOOK_PROTOCOL_GUID;
EFI_GUID  gOemFlashHookProtocolGuid         = OEM_FLASH_HOOK_PROTOCOL_GUID;
EFI_GUID  gOemFlashHookIdGuid               = OEM_FLASH_HOOK_ID_GUID;
EFI_GUID  gOemCompleteActionVariableGuid    = OEM_COMPLETE_ACTION_VARIABLE_GUID;

BOOLEAN  gOemHookMode = FALSE;

STATIC OEM_FLASH_PROGRESS_HOOK_PROTOCOL  *mStatusHook   = NULL;
STATIC OEM_FLASH_HOOK_PROTOCOL           *mProgressHook = NULL;

VOID
ResetOemHookState (
  VOID
  )
{
  mStatusHook   = NULL;
  mProgressHook = NULL;
  gOemHookMode  = FALSE;
}

VOID
FindOemStatusHook (
  VOID
  )
{
  VOID        *Interface;
  EFI_STATUS  Status;

  // Cleared before the lookup, so a repeated search that finds nothing cannot leave an earlier
  // pointer in use.
  mStatusHook = NULL;
  Interface   = NULL;
  Status      = gBS->LocateProtocol (&gOemFlashProgressHookProtocolGuid, NULL, &Interface);
  if (EFI_ERROR (Status) || (Interface == NULL)) {
    return;
  }
  mStatusHook = (OEM_FLASH_PROGRESS_HOOK_PROTOCOL *)Interface;
  // Version is an unsigned 64-bit number: 0 and 1 are kept, while 2 and all ones are dropped.
  if (mStatusHook->Version > OEM_FLASH_STATUS_HOOK_MAX_VERSION) {
    //
    // A newer hook than the engine knows: as if there were none.
    //
    mStatusHook = NULL;
  }
}

EFI_STATUS
FindOemProgressHook (
  VOID
  )
{
  VOID        *Interface;
  EFI_STATUS  Status;

  gOemHookMode  = FALSE;
  mProgressHook = NULL;
  Interface     = NULL;
  Status        = gBS->LocateProtocol (&gOemFlashHookProtocolGuid, NULL, &Interface);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  if (Interface == NULL) {
    return EFI_NOT_FOUND;
  }
  mProgressHook = (OEM_FLASH_HOOK_PROTOCOL *)Interface;
  // With another identity the function returns EFI_NOT_FOUND, yet mProgressHook stays set:
  // ReportOemProgress still delivers plain percentages to that hook, and only hook mode stays off.
  if (!CompareGuid (&mProgressHook->Identity, &gOemFlashHookIdGuid)) {
    return EFI_NOT_FOUND;
  }
  gOemHookMode = TRUE;
  return EFI_SUCCESS;
}

HOOKS_REPLACEABLE
BOOLEAN
IsHookMode (
  VOID
  )
{
  return gOemHookMode;
}

BOOLEAN
IsOemStatusHookPresent (
  VOID
  )
{
  return (BOOLEAN)(mStatusHook != NULL);
}

HOOKS_REPLACEABLE
EFI_STATUS
ReportOemStatus (
  IN UINT32  Code,
  IN UINT8   Value
  )
{
  if ((mStatusHook == NULL) || (mStatusHook->ReportStatus == NULL)) {
    return EFI_UNSUPPORTED;
  }
  return mStatusHook->ReportStatus (Code, Value);
}

HOOKS_REPLACEABLE
EFI_STATUS
ReportOemProgress (
  IN UINT8  Value
  )
{
  if ((mProgressHook == NULL) || (mProgressHook->ReportProgress == NULL)) {
    return EFI_UNSUPPORTED;
  }
  // A value of 100 passes in either mode; 81h is 129, above the limit, and so passes in hook mode
  // only.
  if (!gOemHookMode && (Value > OEM_PROGRESS_MAX_PERCENT)) {
    return EFI_UNSUPPORTED;
  }
  return mProgressHook->ReportProgress (Value);
}

EFI_STATUS
WriteOemCompleteActionToVariable (
  VOID
  )
{
  OEM_COMPLETE_ACTION  Action;
  EFI_STATUS           Status;

  TraceEnter (u"WriteOemCompleteActionToVariable");
  if (!gPlatformIniSettings.OemCompleteActionEnable) {
    return EFI_UNSUPPORTED;
  }
  // Both settings are cut to 32 bits to fit the packed 8-byte record, which is written whole even
  // when one value is zero.
  Action.Action0 = (UINT32)gPlatformIniSettings.OemCompleteAction0;
  Action.Action1 = (UINT32)gPlatformIniSettings.OemCompleteAction1;
  Status = gRT->SetVariable (
                  (CHAR16 *)OEM_COMPLETE_ACTION_VARIABLE_NAME,
                  &gOemCompleteActionVariableGuid,
                  OEM_COMPLETE_ACTION_ATTRIBUTES,
                  sizeof (Action),
                  &Action
                  );
  TraceExit (EFI_ERROR (Status) ? u"WriteOemCompleteActionToVariable (Write variable failed)" : u"WriteOemCompleteActionToVariable");
  return Status;
}
