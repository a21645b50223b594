/** @file
  TSC frequency measured against channel 2 of the 8254 timer.
**/
#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include <Library/TscFrequencyLib.h>

namespace {

constexpr UINT16  kPortCounter2   = 0x42;
constexpr UINT16  kPortPitControl = 0x43;
constexpr UINT16  kPortNmiStatus  = 0x61;
constexpr UINT8   kCounter2Out    = 0x20;

} // namespace

UINT64
EFIAPI
CalculateTscFrequency (
  VOID
  )
{
  BOOLEAN  Interrupts = SaveAndDisableInterrupts ();
  UINT8    Saved61    = IoRead8 (kPortNmiStatus);

  // Read-back command: status of counter 2.
  IoWrite8 (kPortPitControl, 0xE8);
  UINT8  Counter2Status = IoRead8 (kPortCounter2);

  // Gate on, speaker off; counter 2 in mode 0 with a count of 1193 (1 ms).
  IoWrite8 (kPortNmiStatus, (UINT8)((Saved61 & 0xFD) | 0x01));
  IoWrite8 (kPortPitControl, 0xB0);
  IoWrite8 (kPortCounter2, 0xA9);
  IoWrite8 (kPortCounter2, 0x04);

  IoRead8 (kPortNmiStatus);
  UINT64   Start = AsmReadTsc ();
  BOOLEAN  Fired = FALSE;
  for (UINT32 Poll = 0; Poll < TSC_CALIBRATION_POLL_LIMIT; Poll++) {
    if ((IoRead8 (kPortNmiStatus) & kCounter2Out) != 0) {
      Fired = TRUE;
      break;
    }

    CpuPause ();
  }

  UINT64  End = AsmReadTsc ();

  // Put counter 2 back the way it was programmed.
  IoWrite8 (kPortPitControl, (UINT8)((Counter2Status & 0x3F) | 0x80));
  if ((Counter2Status & 0x3F) == 0x36) {
    IoWrite8 (kPortCounter2, 0x00);
    IoWrite8 (kPortCounter2, 0x05);
  }

  IoWrite8 (kPortNmiStatus, Saved61);
  if (Interrupts) {
    SetInterruptState (TRUE);
  }

  return Fired ? (End - Start) * 1000 : 0;
}
