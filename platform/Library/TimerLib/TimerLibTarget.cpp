/** @file
  TimerLib of the target build: the ACPI PM timer at PMBASE (0x400) + 8, a
  24-bit counter at 3.579545 MHz.
**/
#include <Library/TimerLib.h>
#include <Library/BaseLib.h>
#include <Library/IoLib.h>

namespace {

constexpr UINTN   kPmTimerPort  = 0x408;
constexpr UINT32  kPmTimerMask  = 0xFFFFFF;
constexpr UINT32  kPmTimerHz    = 3579545;

UINT32 ReadPmTimer () { return IoRead32 (kPmTimerPort) & kPmTimerMask; }

///
/// Waits Ticks counts of the PM timer, following the wrap of the 24-bit
/// counter in slices of at most half its range.
///
VOID
WaitTicks (UINT64 Ticks)
{
  while (Ticks > 0) {
    UINT32  Slice = (Ticks > (kPmTimerMask >> 1)) ? (kPmTimerMask >> 1) : (UINT32)Ticks;
    UINT32  Start = ReadPmTimer ();
    while (((ReadPmTimer () - Start) & kPmTimerMask) < Slice) {
      CpuPause ();
    }
    Ticks -= Slice;
  }
}

}  // namespace

UINTN EFIAPI MicroSecondDelay (IN UINTN MicroSeconds)
{
  WaitTicks (DivU64x32 (MultU64x32 (MicroSeconds, kPmTimerHz) + 999999, 1000000));
  return MicroSeconds;
}

UINTN EFIAPI NanoSecondDelay (IN UINTN NanoSeconds)
{
  WaitTicks (DivU64x32 (MultU64x32 (NanoSeconds, kPmTimerHz) + 999999999, 1000000000));
  return NanoSeconds;
}

UINT64 EFIAPI GetPerformanceCounter (VOID) { return ReadPmTimer (); }

UINT64 EFIAPI GetPerformanceCounterProperties (OUT UINT64 *StartValue, OUT UINT64 *EndValue)
{
  if (StartValue != NULL) {
    *StartValue = 0;
  }
  if (EndValue != NULL) {
    *EndValue = kPmTimerMask;
  }
  return kPmTimerHz;
}

UINT64 EFIAPI GetTimeInNanoSecond (IN UINT64 Ticks)
{
  UINT32  Remainder;
  UINT64  Seconds = DivU64x32Remainder (Ticks, kPmTimerHz, &Remainder);
  return MultU64x32 (Seconds, 1000000000) + DivU64x32 (MultU64x32 (Remainder, 1000000000), kPmTimerHz);
}
