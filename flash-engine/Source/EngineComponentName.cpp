/** @file
  The engine's component name: "eng" only, the driver name of the build.
**/
#include <Uefi.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/ComponentName.h>
#include <Protocol/DevicePath.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "FlashEngine.h"
#include "EngineBuild.h"
#include "EngineHelpers.h"
#include "EngineInterfaces.h"
#include "EngineLog.h"
#include "EngineInit.h"
#include "EnginePackage.h"
#include "ZapciCalls.h"
#include "ZapciCalls2.h"
#include "OemFlashHooks.h"
#include "SecureFlash.h"
#include "EngineSupport.h"
#include "FrontEndPackage.h"

// ---------------------------------------------------------------------------
// Component name
// ---------------------------------------------------------------------------

STATIC
EFI_STATUS
EFIAPI
EngineGetDriverName (
  IN  EFI_COMPONENT_NAME_PROTOCOL  *This,
  IN  CHAR8                        *Language,
  OUT CHAR16                       **DriverName
  )
{
  (VOID)This;
  if ((Language == NULL) || (DriverName == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  // The whole string must match, case included: "eng" passes, while "en", "ENG" or a list such as
  // "eng;fra" gets EFI_UNSUPPORTED and leaves *DriverName unwritten.
  if (AsciiStrCmp (Language, "eng") != 0) {
    return EFI_UNSUPPORTED;
  }
  *DriverName = (CHAR16 *)(kEarlierEngineBuild ? FLASH_ENGINE_EARLIER_DRIVER_NAME : FLASH_ENGINE_DRIVER_NAME);
  return EFI_SUCCESS;
}

// No controller names are offered: each argument is ignored, so a caller gets EFI_UNSUPPORTED even
// for "eng" and must not read *ControllerName afterwards.
STATIC
EFI_STATUS
EFIAPI
EngineGetControllerName (
  IN  EFI_COMPONENT_NAME_PROTOCOL  *This,
  IN  EFI_HANDLE                   ControllerHandle,
  IN  EFI_HANDLE                   ChildHandle OPTIONAL,
  IN  CHAR8                        *Language,
  OUT CHAR16                       **ControllerName
  )
{
  (VOID)This;
  (VOID)ControllerHandle;
  (VOID)ChildHandle;
  (VOID)Language;
  (VOID)ControllerName;
  return EFI_UNSUPPORTED;
}

// The initialisers are positional, so their order must stay that of the protocol structure: driver
// name function, controller name function, supported languages. The language text must agree with
// the one EngineGetDriverName compares against, or callers would ask for a language it turns down.
EFI_COMPONENT_NAME_PROTOCOL  gFlashEngineComponentName = {
  EngineGetDriverName,
  EngineGetControllerName,
  (CHAR8 *)"eng"
};
