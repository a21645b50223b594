/** @file
  Stand-ins for services of the engine's later layers (ZAPCI calls, OEM
  hooks, image checks, the front end's package, the commands). Each returns
  the failure its caller already handles, so the entry, the initialisation
  and the main flows run as far as the layers present allow. The layers
  that own these services replace them here one by one.

  In the host build the stand-ins are weak, so that a unit test may put its
  own double of a later layer in place.
**/
#include <Uefi.h>

#include "FlashEngine.h"
#include "FunctionalSwitch.h"
#include "EngineInterfaces.h"
#include "EngineSupport.h"

#if defined(PLATFORM_HOST_BUILD)
#define ENGINE_PENDING  __attribute__((weak))
#else
#define ENGINE_PENDING
#endif

// ---------------------------------------------------------------------------
// ZAPCI calls
// ---------------------------------------------------------------------------

// The ZAPCI calls live in Zapci/.

// ---------------------------------------------------------------------------
// OEM hooks
// ---------------------------------------------------------------------------

// The OEM hooks live in Hooks/, the Multi-FD selection in MultiFd/.

// ---------------------------------------------------------------------------
// Front-end package, support services and commands
// ---------------------------------------------------------------------------


