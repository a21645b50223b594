/** @file
  Stand-ins for the services of later engine layers that the ZAPCI layer
  calls (OEM hooks, support services; the image checks and permission
  rules now live in Flash/). Originally: image checks, update permission rules, normal flash, OEM hooks,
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
// IsSecureFlashPlatform, IsOemSecurePlatform: Zapci2/ZapciSecure.cpp; IsSecureImageFlagSet: Flash/.
