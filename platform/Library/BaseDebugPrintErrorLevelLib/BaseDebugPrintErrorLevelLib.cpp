/** @file
  Fixed error-level mask: errors, warnings, initialisation, load, file
  system and informational messages.
**/
#include <Library/DebugLib.h>
#include <Library/DebugPrintErrorLevelLib.h>

UINT32
EFIAPI
GetDebugPrintErrorLevel (VOID)
{
  return DEBUG_ERROR | DEBUG_WARN | DEBUG_INIT | DEBUG_LOAD | DEBUG_FS | DEBUG_INFO;
}

BOOLEAN
EFIAPI
SetDebugPrintErrorLevel (UINT32 ErrorLevel)
{
  (VOID)ErrorLevel;
  return FALSE;
}
