/** @file
  The query command of the shell run (no image to flash, or a map query
  asked for on the command line): the file is read first for the BVDT map
  query, then the asked-for query runs over the ZAPCI calls.

  The OEM extra-data hand-over (41h/42h) and the rest of the shell update
  belong to later layers: until they are built an extra-data request is
  refused and only the map queries are answered here. Weak in the host build,
  so that a unit test may put its own double in place.
**/
#include <Uefi.h>

#include <Library/MemoryAllocationLib.h>

#include "FlashEngine.h"
#include "FunctionalSwitch.h"
#include "CommandLine.h"
#include "EngineInterfaces.h"
#include "EngineLog.h"
#include "ZapciCalls.h"
#include "ZapciInternal.h"

ZAPCI_REPLACEABLE
EFI_STATUS
AppCmdQuery (
  IN CHAR16  *FilePath
  )
{
  VOID        *Image;
  UINTN       Size;
  EFI_STATUS  Status;
  INT32       Answer;

  TraceEnter (u"AppCmdQuery");
  Image = NULL;
  Size  = 0;
  if (g_sFunctionalSwitch.QueryBvdtMap) {
    Status = ReadToolFile (FilePath, &Image, &Size, NULL);
    if (EFI_ERROR (Status)) {
      ConsolePrint (u"ERROR\n");
      TraceExit (u"AppCmdQuery (Read file failed)");
      return EFI_UNSUPPORTED;
    }
  }

  if (gCommandLineOptions.ExtraDataCount > 0) {
    if (Image != NULL) {
      FreePool (Image);
    }
    TraceExit (u"AppCmdQuery (Oem Extra Data Comm failed)");
    return EFI_UNSUPPORTED;
  }

  ShowBanner (FALSE);
  PrintMessage (u"\n\n");
  Answer = ProcessQueryCommand ();
  if (Image != NULL) {
    FreePool (Image);
  }
  if (Answer == 1) {
    TraceExit (u"AppCmdQuery (Process query command success)");
    return EFI_SUCCESS;
  }
  TraceExit (Answer < 0 ? u"AppCmdQuery (Process query command fail)" : u"AppCmdQuery (No query asked for)");
  return EFI_UNSUPPORTED;
}
