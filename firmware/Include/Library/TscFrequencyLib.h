/** @file
  Time-stamp-counter frequency for the DXE timer library: measured once
  against channel 2 of the 8254 and published as the configuration table
  (and read from the HOB) named gEfiTscFrequencyGuid.
**/
#ifndef FIRMWARE_TSC_FREQUENCY_LIB_H_
#define FIRMWARE_TSC_FREQUENCY_LIB_H_

#include <Base.h>

#define EFI_TSC_FREQUENCY_GUID \
  { 0xDBA6A7E3, 0xBB57, 0x4BE7, { 0x8A, 0xF8, 0xD5, 0x78, 0xDB, 0x7E, 0x56, 0x87 } }

extern EFI_GUID gEfiTscFrequencyGuid;

/// Upper bound on the polls of the counter-2 output (port 0x61 bit 5) while
/// measuring; a counter that never fires ends the measurement with 0.
#define TSC_CALIBRATION_POLL_LIMIT  1000000U

/// TSC ticks per second over about 1 ms of the 8254 (1193 ticks of
/// 1.193182 MHz); 0 when counter 2 never signalled the end of the count.
UINT64 EFIAPI CalculateTscFrequency (VOID);

/// The frequency cached by the library constructor (0 before it ran).
UINT64 EFIAPI GetTscFrequency (VOID);

#endif // FIRMWARE_TSC_FREQUENCY_LIB_H_
