/** @file
  TimerLib of the host build: the board's virtual clock in nanoseconds.
**/
#include <Library/TimerLib.h>
#include <Host/HostBridge.h>

// Every delay and counter read goes through the host bridge, and one tick is one nanosecond: the
// counter runs from 0 to MAX_UINT64 at 1000000000 ticks a second, so GetTimeInNanoSecond returns
// its argument and a 5 microsecond delay stalls for 5000.
UINTN EFIAPI MicroSecondDelay (IN UINTN MicroSeconds)
{
  HostBridgeGet ()->Stall ((UINT64)MicroSeconds * 1000);
  return MicroSeconds;
}

UINTN EFIAPI NanoSecondDelay (IN UINTN NanoSeconds)
{
  HostBridgeGet ()->Stall (NanoSeconds);
  return NanoSeconds;
}

UINT64 EFIAPI GetPerformanceCounter (VOID) { return HostBridgeGet ()->GetTimeNs (); }

UINT64 EFIAPI GetPerformanceCounterProperties (OUT UINT64 *StartValue, OUT UINT64 *EndValue)
{
  if (StartValue != NULL) {
    *StartValue = 0;
  }
  if (EndValue != NULL) {
    *EndValue = MAX_UINT64;
  }
  return 1000000000ULL;
}

UINT64 EFIAPI GetTimeInNanoSecond (IN UINT64 Ticks) { return Ticks; }
