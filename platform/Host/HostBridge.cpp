/** @file
  The host bridge slot of one module (each host image and each unit test
  binary has its own copy).
**/
#include <Host/HostBridge.h>

#include <cstdio>
#include <cstdlib>

namespace {

const HOST_BRIDGE  *mHostBridge = nullptr;

}  // namespace

extern "C" const HOST_BRIDGE *
HostBridgeGet (VOID)
{
  if (mHostBridge == nullptr) {
    std::fprintf (stderr,
                  "HostBridgeGet: no host bridge is installed in this module: firmware code reached\n"
                  "the machine before HostImageAttach() or HostBridgeInstall() gave it a board.\n");
    std::fflush (stderr);
    std::abort ();
  }
  return mHostBridge;
}

extern "C" VOID
HostBridgeInstall (const HOST_BRIDGE *Bridge)
{
  mHostBridge = Bridge;
}
