/** @file
  The second export of every host image: the loader hands the image its
  board before calling _ModuleEntryPoint.
**/
#include <Host/HostBridge.h>

extern "C" __attribute__ ((visibility ("default"))) VOID
HostImageAttach (const HOST_BRIDGE *Bridge)
{
  HostBridgeInstall (Bridge);
}
