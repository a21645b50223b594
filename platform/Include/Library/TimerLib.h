/** @file
  TimerLib: delays and the performance counter. Host build: the board's
  virtual clock (a delay advances it; nothing sleeps). Target build: the ACPI
  PM timer (3.579545 MHz, 24-bit) at I/O port 0x408.
**/
#ifndef PLATFORM_LIBRARY_TIMER_LIB_H_
#define PLATFORM_LIBRARY_TIMER_LIB_H_

#include <Base.h>

UINTN   EFIAPI MicroSecondDelay (IN UINTN MicroSeconds);
UINTN   EFIAPI NanoSecondDelay (IN UINTN NanoSeconds);
UINT64  EFIAPI GetPerformanceCounter (VOID);
/// Returns the counter frequency in Hz; StartValue/EndValue bound the count.
UINT64  EFIAPI GetPerformanceCounterProperties (OUT UINT64 *StartValue OPTIONAL, OUT UINT64 *EndValue OPTIONAL);
UINT64  EFIAPI GetTimeInNanoSecond (IN UINT64 Ticks);

#endif // PLATFORM_LIBRARY_TIMER_LIB_H_
