/** @file
  DebugLib: formatting and filtering, common to both builds.
**/
#include <Library/DebugLib.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PrintLib.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include "DebugLibInternal.h"

// Turns debug messages and failed assertions into text and hands it to the sink chosen by the
// build. DebugPrint forwards to DebugVPrint, which drops filtered levels before it spends time on
// formatting. DebugAssert skips that filter, so an assertion is printed whatever the mask, and
// then stops.
VOID
EFIAPI
DebugVPrint (IN UINTN ErrorLevel, IN CONST CHAR8 *Format, IN VA_LIST VaListMarker)
{
  if ((Format == NULL) || !DebugPrintLevelEnabled (ErrorLevel)) {
    return;
  }
  CHAR8  Buffer[MAX_DEBUG_MESSAGE_LENGTH];
  // Text that does not fit is cut to the buffer; Length excludes the terminator, so the sink gets
  // no NUL.
  UINTN  Length = AsciiVSPrint (Buffer, sizeof (Buffer), Format, VaListMarker);
  DebugLibWrite (Buffer, Length);
}

VOID
EFIAPI
DebugPrint (IN UINTN ErrorLevel, IN CONST CHAR8 *Format, ...)
{
  VA_LIST  Marker;
  VA_START (Marker, Format);
  DebugVPrint (ErrorLevel, Format, Marker);
  VA_END (Marker);
}

VOID
EFIAPI
DebugAssert (IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN CONST CHAR8 *Description)
{
  CHAR8  Buffer[MAX_DEBUG_MESSAGE_LENGTH];
  // The cast matches %d, which takes an int, while UINTN is 64 bits wide on X64.
  UINTN  Length = AsciiSPrint (Buffer, sizeof (Buffer), "ASSERT %a(%d): %a\n", FileName, (INT32)LineNumber, Description);
  DebugLibWrite (Buffer, Length);
  DebugLibAssertStop (Buffer);
}

VOID *
EFIAPI
DebugClearMemory (OUT VOID *Buffer, IN UINTN Length)
{
  return SetMem (Buffer, Length, 0xAF);
}

BOOLEAN EFIAPI DebugAssertEnabled (VOID) { return TRUE; }
BOOLEAN EFIAPI DebugPrintEnabled (VOID) { return TRUE; }
BOOLEAN EFIAPI DebugCodeEnabled (VOID) { return TRUE; }
BOOLEAN EFIAPI DebugClearMemoryEnabled (VOID) { return FALSE; }

BOOLEAN
EFIAPI
DebugPrintLevelEnabled (IN CONST UINTN ErrorLevel)
{
  // One shared bit is enough. The comparison comes before the cast because BOOLEAN is one byte and
  // would lose a high bit such as DEBUG_ERROR.
  return (BOOLEAN)((ErrorLevel & GetDebugPrintErrorLevel ()) != 0);
}
