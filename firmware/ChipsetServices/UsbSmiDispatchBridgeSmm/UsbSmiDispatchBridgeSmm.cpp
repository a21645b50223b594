/** @file
  PI USB-SMI dispatch 2 over the platform's Framework USB-SMI dispatcher.
**/
#include <PiSmm.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "UsbSmiDispatchBridgeSmm.h"

// NULL until the entry point finds the Framework dispatcher; UsbRegister and UsbUnRegister return
// EFI_INVALID_PARAMETER until then.
static EFI_SMM_USB_DISPATCH_PROTOCOL  *mFrameworkUsb = NULL;
LIST_ENTRY                            mUsbThunkList  = { &mUsbThunkList, &mUsbThunkList };

static EFI_STATUS EFIAPI UsbRegister (IN CONST EFI_SMM_USB_DISPATCH2_PROTOCOL *This, IN EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                      IN CONST EFI_SMM_USB_REGISTER_CONTEXT *RegisterContext, OUT EFI_HANDLE *DispatchHandle);
static EFI_STATUS EFIAPI UsbUnRegister (IN CONST EFI_SMM_USB_DISPATCH2_PROTOCOL *This, IN EFI_HANDLE DispatchHandle);

EFI_SMM_USB_DISPATCH2_PROTOCOL  mUsbDispatch2 = { UsbRegister, UsbUnRegister };

// Forgets the dispatcher and empties the list without freeing its records or unregistering them.
VOID
EFIAPI
UsbSmiBridgeResetState (
  VOID
  )
{
  mFrameworkUsb = NULL;
  InitializeListHead (&mUsbThunkList);
}

// Registers UsbSmiThunk with the Framework dispatcher in place of the caller's handler, then
// records which handler belongs to the returned handle. Both steps must succeed, or the call
// leaves no registration behind.
static EFI_STATUS
EFIAPI
UsbRegister (
  IN CONST EFI_SMM_USB_DISPATCH2_PROTOCOL  *This,
  IN       EFI_SMM_HANDLER_ENTRY_POINT2    DispatchFunction,
  IN CONST EFI_SMM_USB_REGISTER_CONTEXT    *RegisterContext,
  OUT      EFI_HANDLE                      *DispatchHandle
  )
{
  EFI_SMM_USB_DISPATCH_CONTEXT  Context;
  EFI_STATUS                    Status;
  USB_THUNK_CONTEXT             *Thunk = NULL;

  if ((DispatchFunction == NULL) || (RegisterContext == NULL) || (DispatchHandle == NULL) || (mFrameworkUsb == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  // The Framework call takes its own context type, so the two fields are copied across one by one.
  Context.Type   = RegisterContext->Type;
  Context.Device = RegisterContext->Device;
  Status = mFrameworkUsb->Register (mFrameworkUsb, UsbSmiThunk, &Context, DispatchHandle);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  if (EFI_ERROR (gSmst->SmmAllocatePool (EfiRuntimeServicesData, sizeof (USB_THUNK_CONTEXT), (VOID **)&Thunk)) || (Thunk == NULL)) {
    // A registration without a record would reach the thunk and find no handler, so it is
    // withdrawn.
    mFrameworkUsb->UnRegister (mFrameworkUsb, *DispatchHandle);
    return EFI_OUT_OF_RESOURCES;
  }
  Thunk->DispatchHandle   = *DispatchHandle;
  Thunk->DispatchFunction = DispatchFunction;
  InsertTailList (&mUsbThunkList, &Thunk->Link);
  return Status;
}

// Removes the Framework registration first and drops the record only if that worked, so a
// registration that remains keeps its handler.
static EFI_STATUS
EFIAPI
UsbUnRegister (
  IN CONST EFI_SMM_USB_DISPATCH2_PROTOCOL  *This,
  IN       EFI_HANDLE                      DispatchHandle
  )
{
  EFI_STATUS  Status;
  LIST_ENTRY  *Link;

  if (mFrameworkUsb == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Status = mFrameworkUsb->UnRegister (mFrameworkUsb, DispatchHandle);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  for (Link = GetFirstNode (&mUsbThunkList); !IsNull (&mUsbThunkList, Link); Link = GetNextNode (&mUsbThunkList, Link)) {
    USB_THUNK_CONTEXT  *Thunk = BASE_CR (Link, USB_THUNK_CONTEXT, Link);
    if (Thunk->DispatchHandle == DispatchHandle) {
      // Unlink, free, then leave the loop: the next step would otherwise read the Link of a freed
      // record.
      RemoveEntryList (Link);
      gSmst->SmmFreePool (Thunk);
      break;
    }
  }
  return Status;
}

// Common entry for all USB SMIs registered through the bridge; the handle tells them apart. A
// handle with no record is ignored.
VOID
EFIAPI
UsbSmiThunk (
  IN EFI_HANDLE                    DispatchHandle,
  IN EFI_SMM_USB_DISPATCH_CONTEXT  *DispatchContext
  )
{
  LIST_ENTRY  *Link;

  for (Link = GetFirstNode (&mUsbThunkList); !IsNull (&mUsbThunkList, Link); Link = GetNextNode (&mUsbThunkList, Link)) {
    USB_THUNK_CONTEXT  *Thunk = BASE_CR (Link, USB_THUNK_CONTEXT, Link);
    if (Thunk->DispatchHandle == DispatchHandle) {
      // The Framework context is handed on as the PI register context without conversion, so both
      // types must lay out Type and Device alike. No communication buffer is supplied, hence the
      // two NULLs; a handler must accept that.
      Thunk->DispatchFunction (DispatchHandle, DispatchContext, NULL, NULL);
      return;
    }
  }
}

EFI_STATUS
EFIAPI
UsbSmiDispatchBridgeEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;
  EFI_HANDLE  Handle = NULL;

  if (gSmst == NULL) {
    return EFI_UNSUPPORTED;
  }
  // The list is made empty before the protocol is published, because a later reset of the head
  // would lose records already added.
  InitializeListHead (&mUsbThunkList);
  Status = gBS->LocateProtocol (&gEfiSmmUsbDispatchProtocolGuid, NULL, (VOID **)&mFrameworkUsb);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // Publishing comes last: once the protocol is visible, UsbRegister can be called and needs
  // mFrameworkUsb.
  return gSmst->SmmInstallProtocolInterface (&Handle, &gEfiSmmUsbDispatch2ProtocolGuid, EFI_NATIVE_INTERFACE, &mUsbDispatch2);
}
