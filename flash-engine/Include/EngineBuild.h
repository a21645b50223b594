/** @file
  Which build of the engine this is. One code base makes two deliverables:
  the current engine (qFlashSec) and the earlier engine (qFlash). Each
  module sets FLASH_ENGINE_EARLIER_BUILD through its DEFINES; the shared
  sources read it only through the constant below, in `if constexpr`, so
  both branches are compiled in every build and a build never links what
  only the other one has.
**/
#ifndef FLASH_ENGINE_BUILD_H_
#define FLASH_ENGINE_BUILD_H_

#include <Base.h>

#ifndef FLASH_ENGINE_EARLIER_BUILD
#define FLASH_ENGINE_EARLIER_BUILD  0
#endif

///
/// TRUE in the earlier engine (qFlash), FALSE in the current one (qFlashSec).
///
inline constexpr BOOLEAN  kEarlierEngineBuild = (FLASH_ENGINE_EARLIER_BUILD != 0);

#endif // FLASH_ENGINE_BUILD_H_
