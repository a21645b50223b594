/** @file
  KOLT registration library: every module's way to the KOLT registration
  protocol. Inert inside SMM. Until the protocol appears every call answers
  EFI_ABORTED; runtime pointers are registered only by runtime images.
**/
#include <PiSmm.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SmmBase2.h>
#include <Library/DebugLib.h>
#include <Library/KoltRegistrationLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

// NULL until the constructor or KoltRegistrationNotify finds the protocol. In a runtime image the
// address of this variable is itself registered, so the destructor has to withdraw it.
KOLT_REGISTRATION_PROTOCOL  *mKoltReg = NULL;
BOOLEAN                     mKoltRuntimeImage = FALSE;
// Non-NULL only while the notification is still pending; the destructor relies on this to choose
// its cleanup.
EFI_EVENT                   mKoltRegEvent = NULL;
VOID                        *mKoltRegRegistration = NULL;

VOID
EFIAPI
KoltRegistrationNotify (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  KOLT_REGISTRATION_PROTOCOL  *Protocol = NULL;

  // If the protocol cannot be found yet, the event stays open and a later installation signals it
  // again.
  if (EFI_ERROR (gBS->LocateProtocol (&gKoltRegistrationProtocolGuid, NULL, (VOID **)&Protocol)) || (Protocol == NULL)) {
    return;
  }
  mKoltReg = Protocol;
  if (mKoltRuntimeImage) {
    // Works only after mKoltReg is set, because the registration goes through that same pointer.
    KoltAddRuntimePointer ((VOID **)&mKoltReg);
  }
  // One successful lookup is enough. The handle is cleared after closing so that the destructor
  // does not close it a second time.
  gBS->CloseEvent (Event);
  mKoltRegEvent = NULL;
}

}  // namespace

EFI_STATUS
EFIAPI
KoltAddRuntimePointer (
  IN VOID  **Pointer
  )
{
  // An image that is not a runtime image gets EFI_ABORTED even when the protocol is present.
  if ((mKoltReg == NULL) || !mKoltRuntimeImage) {
    return EFI_ABORTED;
  }
  return mKoltReg->AddRuntimePointer (Pointer);
}

EFI_STATUS
EFIAPI
KoltRemoveRuntimePointer (
  IN VOID  **Pointer
  )
{
  if ((mKoltReg == NULL) || !mKoltRuntimeImage) {
    return EFI_ABORTED;
  }
  return mKoltReg->RemoveRuntimePointer (Pointer);
}

EFI_STATUS
EFIAPI
KoltRegisterFunction (
  IN EFI_GUID       *TableGuid,
  IN UINT32         Number,
  IN KOLT_FUNCTION  Function
  )
{
  // Unlike the runtime pointer calls, this one depends only on the protocol, not on the kind of
  // image.
  if (mKoltReg == NULL) {
    return EFI_ABORTED;
  }
  return mKoltReg->RegisterFunction (TableGuid, Number, Function);
}

EFI_STATUS
EFIAPI
KoltExecuteFunction (
  IN EFI_GUID  *TableGuid,
  IN UINT32    Number,
  IN OUT VOID  *Buffer,
  IN UINT32    BufferSize
  )
{
  if (mKoltReg == NULL) {
    return EFI_ABORTED;
  }
  return mKoltReg->ExecuteFunction (TableGuid, Number, Buffer, BufferSize);
}

EFI_STATUS
EFIAPI
KoltGetSharedBuffer (
  OUT VOID   **Buffer,
  OUT UINTN  *Size
  )
{
  // Arguments are checked first, so a NULL pointer gives EFI_INVALID_PARAMETER even before the
  // protocol has appeared.
  if ((Buffer == NULL) || (Size == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  if (mKoltReg == NULL) {
    return EFI_ABORTED;
  }
  return mKoltReg->GetSharedBuffer (Buffer, Size);
}

// Publishes the dispatcher's address in an 8-byte cell installed as a configuration table. This
// needs no KOLT protocol, and the cell comes from runtime pool because it must outlive boot
// services.
EFI_STATUS
EFIAPI
KoltRegisterServicesTable (
  IN EFI_GUID                  *TableGuid,
  IN KOLT_SERVICES_DISPATCHER  Dispatcher
  )
{
  if ((TableGuid == NULL) || (Dispatcher == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64  *ServicesTable = (UINT64 *)AllocateRuntimePool (sizeof (UINT64));
  ASSERT (ServicesTable != ((void *) 0));
  if (ServicesTable == NULL) {
    return EFI_DEVICE_ERROR;
  }
  *ServicesTable = (UINT64)(UINTN)Dispatcher;
  EFI_STATUS  Status = gBS->InstallConfigurationTable (TableGuid, ServicesTable);
  if (!EFI_ERROR (Status)) {
    // Registers the cell itself, since its content is the pointer. The result is not passed on:
    // the returned status tells only whether the table was installed.
    KoltAddRuntimePointer ((VOID **)ServicesTable);
  }
  return Status;
}

EFI_STATUS
EFIAPI
KoltRegistrationLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_BOOT_SERVICES          *Bs       = SystemTable->BootServices;
  EFI_SMM_BASE2_PROTOCOL     *SmmBase2 = NULL;
  EFI_LOADED_IMAGE_PROTOCOL  *Loaded   = NULL;
  BOOLEAN                    InSmram   = FALSE;

  mKoltReg = NULL;
  mKoltRuntimeImage = FALSE;
  mKoltRegEvent = NULL;
  if (!EFI_ERROR (Bs->LocateProtocol (&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&SmmBase2))) {
    SmmBase2->InSmm (SmmBase2, &InSmram);
    if (InSmram) {
      // Leaves mKoltReg NULL and no event pending, so the protocol wrappers answer EFI_ABORTED and
      // the destructor has nothing to undo.
      return EFI_SUCCESS;
    }
  }
  // Must be settled before the protocol lookup below, because KoltAddRuntimePointer refuses to
  // register while this flag is FALSE.
  mKoltRuntimeImage = (BOOLEAN)(!EFI_ERROR (Bs->HandleProtocol (ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded)) &&
                                (Loaded != NULL) && (Loaded->ImageCodeType == EfiRuntimeServicesCode));

  if (!EFI_ERROR (Bs->LocateProtocol (&gKoltRegistrationProtocolGuid, NULL, (VOID **)&mKoltReg)) && (mKoltReg != NULL)) {
    if (mKoltRuntimeImage) {
      KoltAddRuntimePointer ((VOID **)&mKoltReg);
    }
    return EFI_SUCCESS;
  }
  mKoltReg = NULL;
  // The protocol is not there yet, so the rest of the setup moves to KoltRegistrationNotify. A
  // failure here does not fail the constructor; the wrappers just keep answering EFI_ABORTED.
  EFI_STATUS  Status = Bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, KoltRegistrationNotify, NULL, &mKoltRegEvent);
  ASSERT (mKoltRegEvent != ((void *) 0));
  if (!EFI_ERROR (Status)) {
    Bs->RegisterProtocolNotify (&gKoltRegistrationProtocolGuid, mKoltRegEvent, &mKoltRegRegistration);
  }
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
KoltRegistrationLibDestructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  // Either the event is still pending, and no pointer was registered, or the protocol was found
  // and a runtime image must withdraw its pointer before its memory goes away.
  if (mKoltRegEvent != NULL) {
    EFI_STATUS  Status = SystemTable->BootServices->CloseEvent (mKoltRegEvent);
    ASSERT_EFI_ERROR (Status);
    mKoltRegEvent = NULL;
  } else if ((mKoltReg != NULL) && mKoltRuntimeImage) {
    KoltRemoveRuntimePointer ((VOID **)&mKoltReg);
  }
  return EFI_SUCCESS;
}
