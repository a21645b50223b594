/** @file
  The current engine's query command: the protect or private map (12h),
  the region maps (17h), the whole ROM map (1Eh) or the BIOS's version-table
  ROM map, the first one asked for. The earlier engine serves its queries
  under its own rules.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include "EngineHelpers.h"
#include "EngineInit.h"
#include "EngineLog.h"
#include "PlatformIni.h"
#include "ZapciCalls.h"
#include "ZapciInternal.h"

INT32
ProcessQueryCommand (
  VOID
  )
{
  TraceEnter (u"ProcessQueryCommand");
  if (g_sFunctionalSwitch.QueryProtectMap || g_sFunctionalSwitch.QueryPrivateMap) {
    if (SMI_GetPlatformRomMap ()) {
      TraceExit (u"ProcessQueryCommand (SMI_GetPlatformRomMap success)");
      return 1;
    }
    TraceExit (u"ProcessQueryCommand (SMI_GetPlatformRomMap fail)");
    return -1;
  }
  if (g_sFunctionalSwitch.QueryRegionMap) {
    if (DumpExternalRomMap ()) {
      TraceExit (u"ProcessQueryCommand (DumpExternalRomMap success)");
      return 1;
    }
    TraceExit (u"ProcessQueryCommand (DumpExternalRomMap fail)");
    return -1;
  }
  if (g_sFunctionalSwitch.QueryWholeRomMap) {
    return QueryWholeRomMap ();
  }
  if (g_sFunctionalSwitch.QueryBvdtMap) {
    if (IsBvdtRomMapLoaded ()) {
      GetPlatformRomMapBvdt ();
      TraceExit (u"ProcessQueryCommand");
      return 1;
    }
    TraceExit (u"ProcessQueryCommand");
    return -1;
  }
  TraceExit (u"ProcessQueryCommand");
  return 0;
}
