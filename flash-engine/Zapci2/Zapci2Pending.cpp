/** @file
  Stand-ins for the services of later engine layers that the second family
  of ZAPCI calls uses: the copy of the image on the EFI system partition and
  the settings kept for the run after the reset. Weak in the host build, so
  that the owning layer or a unit test replaces them.
**/
#include <Uefi.h>

#include "ZapciCalls2.h"
#include "Zapci2Internal.h"

// No EFI system partition copy until that layer lands: the hand-over in
// mode 1 fails.
ZAPCI2_REPLACEABLE BOOLEAN SecureUpdateViaEsp (IN VOID *Image, IN UINT32 ImageSize) { (VOID)Image; (VOID)ImageSize; return FALSE; }
