/** @file
  Debug sink of the host build: the host bridge.
**/
#include <Host/HostBridge.h>
#include "DebugLibInternal.h"

VOID
DebugLibWrite (IN CONST CHAR8 *Text, IN UINTN Length)
{
  HostBridgeGet ()->DebugWrite (Text, Length);
}

VOID
DebugLibAssertStop (IN CONST CHAR8 *Message)
{
  HostBridgeGet ()->DeadLoop (Message);
  __builtin_trap ();
}
