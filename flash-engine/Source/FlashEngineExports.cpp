/** @file
  The current engine's export table and its lookup by name
  (GetFunctionByName, the only member of its engine protocol).
**/
#include <Uefi.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/ComponentName.h>
#include <Protocol/DevicePath.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "FlashEngine.h"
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
// Export table and protocol
// ---------------------------------------------------------------------------

#define EXPORT_ROW(Name, Function)  { Name, (VOID *)(Function) }

// Publishes the engine's callable functions as a table of names and addresses, which
// GetFunctionByName searches from the top. The row with a NULL function ends the search, so it
// must stay last and no earlier row may hold NULL.
CONST FLASH_ENGINE_EXPORT_ENTRY  gFlashEngineExportTable[FLASH_ENGINE_EXPORT_COUNT + 1] = {
  EXPORT_ROW (u"SetCurrentDirectory",      SetCurrentDirectory),
  EXPORT_ROW (u"SetCommandLineArgument",   SetCommandLineArgument),
  EXPORT_ROW (u"SetImageHandle",           SetImageHandle),
  EXPORT_ROW (u"SetShellExecuteCallback",  SetShellExecuteCallback),
  EXPORT_ROW (u"SetShellOpenFileCallback", SetShellOpenFileCallback),
  EXPORT_ROW (u"EndProgram",               EndProgram),
  EXPORT_ROW (u"ShellFlashMain",           ShellFlashMain),
  EXPORT_ROW (u"UefrOderuMain",            UefrOderuMain),
  { { 0 }, NULL }
};

// The address comes back untyped, so the caller has to cast it to the exact signature and calling
// convention of the function it asked for. NULL means that no name was given or no row matched.
VOID *
EFIAPI
GetFunctionByName (
  IN CONST CHAR16  *Name
  )
{
  UINTN  Row;
  UINTN  Length;

  if (Name == NULL) {
    return NULL;
  }
  // Only as many characters as the requested name has are compared, ignoring case. The first
  // matching row wins, so the order of rows matters between names that share a beginning.
  Length = StrLen (Name);
  for (Row = 0; gFlashEngineExportTable[Row].Function != NULL; Row++) {
    if (StrnCmpNoCase (gFlashEngineExportTable[Row].Name, Name, Length)) {
      return gFlashEngineExportTable[Row].Function;
    }
  }
  return NULL;
}
