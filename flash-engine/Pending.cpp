/** @file
  Stand-ins for services of the engine's later layers (ZAPCI calls, OEM
  hooks, image checks, the front end's package, the commands). Each returns
  the failure its caller already handles, so the entry, the initialisation
  and the main flows run as far as the layers present allow. The layers
  that own these services replace them here one by one.

  In the host build the stand-ins are weak, so that a unit test may put its
  own double of a later layer in place.
**/
#include <Uefi.h>

#include "FlashEngine.h"
#include "FunctionalSwitch.h"
#include "EngineInterfaces.h"
#include "EngineSupport.h"

#if defined(PLATFORM_HOST_BUILD)
#define ENGINE_PENDING  __attribute__((weak))
#else
#define ENGINE_PENDING
#endif

// ---------------------------------------------------------------------------
// ZAPCI calls
// ---------------------------------------------------------------------------

// The ZAPCI calls live in Zapci/.

// ---------------------------------------------------------------------------
// OEM hooks
// ---------------------------------------------------------------------------

ENGINE_PENDING VOID FindOemStatusHook (VOID) {}
ENGINE_PENDING EFI_STATUS FindOemProgressHook (VOID) { return EFI_NOT_FOUND; }
ENGINE_PENDING EFI_STATUS ReportOemStatus (IN UINT32 Code, IN UINT8 Value) { (VOID)Code; (VOID)Value; return EFI_UNSUPPORTED; }
ENGINE_PENDING EFI_STATUS ReportOemProgress (IN UINT8 Value) { (VOID)Value; return EFI_UNSUPPORTED; }
ENGINE_PENDING BOOLEAN IsHookMode (VOID) { return FALSE; }
ENGINE_PENDING BOOLEAN UpdateNativeMe (IN VOID *MeImage, IN UINT32 MeSize, IN VOID *OemId OPTIONAL) { (VOID)MeImage; (VOID)MeSize; (VOID)OemId; return FALSE; }

// ---------------------------------------------------------------------------
// Front-end package, support services and commands
// ---------------------------------------------------------------------------

ENGINE_PENDING VOID SetApplication (IN CONST CHAR16 *Argv0) { (VOID)Argv0; }
ENGINE_PENDING BOOLEAN SetPackageStatus (VOID) { return TRUE; }
ENGINE_PENDING BOOLEAN IsPackaged (VOID) { return FALSE; }
ENGINE_PENDING CHAR8 *GetPackageOptions (VOID) { return NULL; }
ENGINE_PENDING CHAR8 *GetPackageIniText (OUT UINTN *Size) { if (Size != NULL) { *Size = 0; } return NULL; }
ENGINE_PENDING BOOLEAN IsCommandFound (IN UINTN Argc, IN CHAR16 **Argv, IN CONST CHAR16 *Option, IN OUT UINTN *Index) { (VOID)Argc; (VOID)Argv; (VOID)Option; (VOID)Index; return FALSE; }
ENGINE_PENDING EFI_STATUS FuncCommand_extrfd (IN CHAR16 *ToolFile) { (VOID)ToolFile; return EFI_UNSUPPORTED; }
ENGINE_PENDING VOID FreePackageResources (VOID) {}

ENGINE_PENDING BOOLEAN ProcessMultiFd (IN OUT FUNCTIONAL_SWITCH *Switch) { (VOID)Switch; return FALSE; }
