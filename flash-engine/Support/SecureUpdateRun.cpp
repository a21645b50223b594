/** @file
  The command of the run after a secure-flash reset: show what will be
  flashed, check the power and run the secure flash sequence over the
  engine's own BIOS and EC blocks.
**/
#include <Uefi.h>
#include <Library/BaseMemoryLib.h>

#include "EngineInit.h"
#include "EngineLog.h"
#include "EnginePackage.h"
#include "FunctionalSwitch.h"
#include "CommandFilter.h"
#include "FlashEngineFlash.h"
#include "EngineSupport.h"

// Carries out the flash from blocks packed with the engine. The BIOS block must parse first,
// because the version display needs its platform information. The power check follows, and only
// then does RunSecureUpdate get both blocks. Each early refusal leaves through its own trace text
// and returns FALSE, so the trace tells which step stopped the run.
SUPPORT_REPLACEABLE
BOOLEAN
AppSecureUpdate (
  VOID
  )
{
  PLATFORM_INFO  NewInfo;
  CONST UINT8    *BiosData;
  UINT32         BiosSize;
  CONST UINT8    *EcData;
  UINT32         EcSize;
  UINT32         Power;
  CONST CHAR16   *NewModel;
  BOOLEAN        Result;

  TraceEnter (u"AppSecureUpdate");
  ShowBanner (FALSE);

  BiosSize = 0;
  BiosData = GetPackageData (PackageSlotBios, &BiosSize);
  SetMem (&NewInfo, sizeof (NewInfo), 0);
  if ((g_sBiosImage == NULL) || (BiosSize == 0) ||
      EFI_ERROR (GetPlatformInfoFromImageBuffer (BiosData, BiosSize, &NewInfo)))
  {
    TraceExit (u"AppSecureUpdate (Get Image info failed)");
    return FALSE;
  }
  // The shared copy is replaced only after the image has parsed, so a failure above leaves
  // g_sNewPlatformInfo as it was.
  CopyMem (&g_sNewPlatformInfo, &NewInfo, sizeof (NewInfo));

  if (g_sFunctionalSwitch.SummarizeDisplay) {
    if (g_sFunctionalSwitch.ShowModelName) {
      PrintMessage (u"        Platform    Name: %s\n", g_sCurrentPlatformInfo.ModelName);
    }
    if (g_sFunctionalSwitch.ShowVersion) {
      PrintMessage (u"        Current  Version: %s\n", g_sCurrentPlatformInfo.Version);
      PrintMessage (u"        Update   Version: %s\n", NewInfo.Version);
    }
  } else {
    if (g_sFunctionalSwitch.ShowModelName) {
      // With MultiModelName set, the current model name is printed on both lines instead of the
      // one found in the image.
      NewModel = g_sFunctionalSwitch.MultiModelName ? g_sCurrentPlatformInfo.ModelName : NewInfo.ModelName;
      PrintMessage (u"                           Current BIOS Model Name: %s\n", g_sCurrentPlatformInfo.ModelName);
      PrintMessage (u"                           New     BIOS Model Name: %s\n", NewModel);
    }
    if (g_sFunctionalSwitch.ShowVersion) {
      PrintMessage (u"                           Current System BIOS Version: %s\n", g_sCurrentPlatformInfo.Version);
      PrintMessage (u"                           New     BIOS  Image Version: %s\n", NewInfo.Version);
    }
  }

  Power = 0;
  GetPowerStatus (&Power);
  // The vendor test comes first, so for OEM1 CheckPowerStatus is not called and the power reading
  // cannot stop the update.
  if (!IsVendorId (ENGINE_VENDOR_ID_OEM1) && !CheckPowerStatus (Power)) {
    TraceExit (u"AppSecureUpdate (Check power failed)");
    return FALSE;
  }

  ConsolePrint (u"\n\n");
  // Starting from zero gives RunSecureUpdate a defined size even if the call stores none.
  EcSize = 0;
  EcData = GetPackageData (PackageSlotEc, &EcSize);
  Result = RunSecureUpdate (BiosData, BiosSize, EcData, EcSize);

  // A refused or failed update is never shown as completed.
  if (Result) {
    PrintMessage (g_sFunctionalSwitch.SummarizeDisplay ? u"\n" : u"                           Update Progress: Completed  \n\n");
  }
  TraceExit (Result ? u"AppSecureUpdate" : u"AppSecureUpdate (Update failed)");
  return Result;
}
