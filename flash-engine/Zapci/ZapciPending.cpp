/** @file
  Stand-ins for the services of later engine layers that the ZAPCI layer
  calls (image checks, update permission rules, normal flash, OEM hooks,
  support services). Each answers as the layer does when the BIOS or the
  image offers nothing. Weak in the host build, so that the owning layer
  or a unit test replaces them.
**/
#include <Uefi.h>

#include "ZapciCalls.h"

#if defined(PLATFORM_HOST_BUILD)
#define ZAPCI_PENDING  __attribute__((weak))
#else
#define ZAPCI_PENDING
#endif

// The common-flash gate refuses until the permission rules are built.
ZAPCI_PENDING BOOLEAN CommonFlashFeatureCheck (IN PLATFORM_INFO *RunningInfo, IN PLATFORM_INFO *NewInfo) { (VOID)RunningInfo; (VOID)NewInfo; return FALSE; }
ZAPCI_PENDING BOOLEAN IsBvdtRomMapLoaded (VOID) { return FALSE; }
ZAPCI_PENDING BOOLEAN GetPlatformRomMapBvdt (VOID) { return FALSE; }
ZAPCI_PENDING BOOLEAN DumpExternalRomMap (VOID) { return FALSE; }
ZAPCI_PENDING BOOLEAN GetExternalBiosRegion (OUT BOOLEAN *Found, OUT UINT32 *Offset, OUT UINT32 *Size) { *Found = FALSE; *Offset = 0; *Size = 0; return FALSE; }
// The secure-boot ranges come from the whole ROM map (1Eh).
ZAPCI_PENDING
BOOLEAN
GetProtectRegionInfoForSecureBootFeature (
  VOID
  )
{
  WHOLE_ROM_MAP_ITEM  Items[WHOLE_ROM_MAP_ITEM_COUNT];

  return SMI_GetWholeRomMap (Items, WHOLE_ROM_MAP_ITEM_COUNT);
}
ZAPCI_PENDING VOID    GetFlashByBiosAction (IN OUT UINT8 *FinalAction) { (VOID)FinalAction; }
ZAPCI_PENDING BOOLEAN SetAutoWakeupAlarm (IN UINT32 Seconds) { (VOID)Seconds; return FALSE; }
ZAPCI_PENDING BOOLEAN IsOemStatusHookPresent (VOID) { return FALSE; }
ZAPCI_PENDING BOOLEAN IsSecureImageFlagSet (VOID) { return FALSE; }
ZAPCI_PENDING BOOLEAN IsSecureFlashPlatform (VOID) { return FALSE; }
ZAPCI_PENDING BOOLEAN IsOemSecureFlashPlatform (VOID) { return FALSE; }
ZAPCI_PENDING VOID    WriteOemCompleteAction (VOID) {}
