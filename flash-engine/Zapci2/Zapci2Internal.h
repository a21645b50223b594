/** @file
  Shared pieces of the second family of ZAPCI calls.
**/
#ifndef FLASH_ENGINE_ZAPCI2_INTERNAL_H_
#define FLASH_ENGINE_ZAPCI2_INTERNAL_H_

#include <Uefi.h>

//
// Entries that unit tests of other layers replace with their own doubles:
// weak in the host build only.
//
#if defined(PLATFORM_HOST_BUILD)
#define ZAPCI2_REPLACEABLE  __attribute__((weak))
#else
#define ZAPCI2_REPLACEABLE
#endif

#endif
