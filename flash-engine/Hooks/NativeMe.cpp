/** @file
  The native ME update of the ME-only run: the ME image goes to the BIOS,
  which writes the ME region itself, and the engine shows its progress.
**/
#include <Uefi.h>
#include <Library/UefiBootServicesTableLib.h>

#include "FunctionalSwitch.h"
#include "EngineInterfaces.h"
#include "EngineLog.h"
#include "ZapciCalls.h"
#include "ZapciCalls2.h"
#include "OemFlashHooks.h"
#include "HooksInternal.h"

HOOKS_REPLACEABLE
BOOLEAN
UpdateNativeMe (
  IN VOID    *MeImage,
  IN UINT32  MeSize,
  IN VOID    *OemId OPTIONAL
  )
{
  CONST CHAR16  *ExitTrace;
  UINT8         Percentage;
  UINTN         Polls;

  TraceEnter (u"UpdateNativeMe");
  PrintMessage (u"\r\n                           Start Native ME Update\r\n\r\n");

  if (!SMI_WriteDidazNativeMe (MeImage, MeSize, OemId)) {
    ExitTrace = u"UpdateNativeMe (Update filed)";
  } else {
    //
    // The BIOS works on the ME region by itself; ask how far it has got
    // once a second. A BIOS that never reaches 100 per cent ends the run
    // after a bounded number of questions.
    //
    Percentage = 0;
    Polls      = 0;
    while ((Percentage < 100) && (Polls < NATIVE_ME_MAX_POLLS) && SMI_QueryUpdatePercentage (&Percentage)) {
      Polls++;
      PrintMessage (u"\r                           Updating Native ME %d%%", (UINT32)Percentage);
      gBS->Stall (NATIVE_ME_POLL_STALL_US);
    }
    if (Percentage >= 100) {
      PrintMessage (u"\r                           Updating Native ME complete.\r\n");
      TraceExit (u"UpdateNativeMe");
      return TRUE;
    }
    ExitTrace = (Polls < NATIVE_ME_MAX_POLLS) ? u"UpdateNativeMe (failed)" : u"UpdateNativeMe (time out)";
  }

  PrintMessage (u"\r\n                           Updating Native ME failed.\r\n");
  TraceExit (ExitTrace);
  return FALSE;
}
