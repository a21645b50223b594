/** @file
  Internal interface of the USB-SMI dispatch bridge (unit tests).
**/
#ifndef USB_SMI_DISPATCH_BRIDGE_SMM_H_
#define USB_SMI_DISPATCH_BRIDGE_SMM_H_

#include <PiSmm.h>
#include <Protocol/FrameworkSmmDispatch.h>

typedef struct {
  // Chains the record into mUsbThunkList.
  LIST_ENTRY                    Link;
  // Handle of the registration; a call that arrives with an unknown handle must be ignored.
  EFI_HANDLE                    DispatchHandle;
  EFI_SMM_HANDLER_ENTRY_POINT2  DispatchFunction;
} USB_THUNK_CONTEXT;

extern EFI_SMM_USB_DISPATCH2_PROTOCOL  mUsbDispatch2;
extern LIST_ENTRY                      mUsbThunkList;

EFI_STATUS EFIAPI UsbSmiDispatchBridgeEntryPoint (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
VOID       EFIAPI UsbSmiThunk (IN EFI_HANDLE DispatchHandle, IN EFI_SMM_USB_DISPATCH_CONTEXT *DispatchContext);
// BridgesTest.cpp calls this before the entry point, since the list and the protocol are globals
// that outlive one test.
VOID       EFIAPI UsbSmiBridgeResetState (VOID);

#endif // USB_SMI_DISPATCH_BRIDGE_SMM_H_
