/** @file
  Stand-ins for the services of later engine layers that the second family
  of ZAPCI calls uses: the copy of the image on the EFI system partition and
  the settings kept for the run after the reset. Weak in the host build, so
  that the owning layer or a unit test replaces them.
**/
#include <Uefi.h>

#include "ZapciCalls2.h"
#include "Zapci2Internal.h"

