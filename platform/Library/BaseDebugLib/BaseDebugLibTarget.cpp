/** @file
  Debug sink of the target build: the 16550 UART at 0x3F8 (115200 8N1, set
  up by the platform's early code).
**/
#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include "DebugLibInternal.h"

namespace {

constexpr UINTN  kUartBase        = 0x3F8;
constexpr UINTN  kLineStatus      = 5;
constexpr UINT8  kTransmitterIdle = BIT5;
constexpr UINTN  kMaxPolls        = 100000;   // a missing UART must not hang the firmware

}  // namespace

VOID
DebugLibWrite (IN CONST CHAR8 *Text, IN UINTN Length)
{
  for (UINTN Index = 0; Index < Length; Index++) {
    for (UINTN Poll = 0; Poll < kMaxPolls; Poll++) {
      if ((IoRead8 (kUartBase + kLineStatus) & kTransmitterIdle) != 0) {
        break;
      }
    }
    IoWrite8 (kUartBase, (UINT8)Text[Index]);
  }
}

VOID
DebugLibAssertStop (IN CONST CHAR8 *Message)
{
  (VOID)Message;
  CpuDeadLoop ();
}
