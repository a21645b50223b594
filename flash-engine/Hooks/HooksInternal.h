/** @file
  Shared by the hook sources: the functions that unit-test doubles of the
  later layers replace are weak in the host build only.
**/
#ifndef FLASH_ENGINE_HOOKS_INTERNAL_H_
#define FLASH_ENGINE_HOOKS_INTERNAL_H_

#if defined(PLATFORM_HOST_BUILD)
#define HOOKS_REPLACEABLE  __attribute__((weak))
#else
#define HOOKS_REPLACEABLE
#endif

#endif // FLASH_ENGINE_HOOKS_INTERNAL_H_
