/** @file
  Stand-ins for the later engine layers the flash sequence calls: the
  external ME update through the shell, the OEM secure flash, PFAT images
  and the BIOS-version ROM map. Weak in the host build.
**/
#include <Uefi.h>
#include "FlashEngineFlash.h"

#if defined(PLATFORM_HOST_BUILD)
#define FLASH_LATER_PENDING  __attribute__((weak))
#else
#define FLASH_LATER_PENDING
#endif

