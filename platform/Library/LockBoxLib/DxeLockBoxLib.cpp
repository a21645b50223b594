/** @file
  Lock boxes from DXE: every call is one message to the SMM lock-box
  service through the SMM communication protocol, in a pool buffer outside
  SMRAM.
**/
#include "LockBoxLibCommon.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/LockBoxLib.h>
#include <Library/PhysicalAddressLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

// Carries lock-box calls to SMM in messages taken from boot services pool. Save, update and
// set-attributes check their arguments, fill a message from NewMessage and pass it to SendAndFree,
// which releases it whether or not the send worked. The two restores go through the shared code
// with mTransport instead, because a restore has to read the returned length before the buffer is
// freed. The protocol is located anew for each send, and its absence comes back as
// EFI_NOT_STARTED.
EFI_STATUS
DxeSend (
  LOCK_BOX_MESSAGE  *Message,
  UINTN             *Size
  )
{
  EFI_SMM_COMMUNICATION_PROTOCOL  *Communication = NULL;
  if ((gBS == NULL) ||
      EFI_ERROR (gBS->LocateProtocol (&gEfiSmmCommunicationProtocolGuid, NULL, (VOID **)&Communication)))
  {
    DEBUG ((DEBUG_ERROR, "Lock box: no SMM communication\n"));
    return EFI_NOT_STARTED;
  }

  return Communication->Communicate (Communication, Message, Size);
}

// A message of Command in a pool buffer outside SMRAM (NULL: no room).
LOCK_BOX_MESSAGE *
NewMessage (
  UINT32  Command,
  UINT32  DataLength
  )
{
  LOCK_BOX_MESSAGE  *Message = NULL;
  // The full LOCK_BOX_MESSAGE is allocated whatever the command, so every member of the union
  // fits; DataLength only decides how much of it is sent.
  if ((gBS == NULL) || EFI_ERROR (gBS->AllocatePool (EfiBootServicesData, sizeof (*Message), (VOID **)&Message))) {
    return NULL;
  }

  LockBoxMessageInit (Message, Command, DataLength);
  return Message;
}

VOID
FreeMessage (
  LOCK_BOX_MESSAGE  *Message
  )
{
  gBS->FreePool (Message);
}

// Sends Message, frees it and returns the service's status.
RETURN_STATUS
SendAndFree (
  LOCK_BOX_MESSAGE  *Message
  )
{
  // The service's answer lies inside Message, so the status has to be taken out before the pool is
  // freed.
  RETURN_STATUS  Status = LockBoxSend (DxeSend, Message);
  gBS->FreePool (Message);
  return Status;
}

}  // namespace

// Free is set here, so the shared restore code gives the buffer back once it has read the answer.
static CONST LOCK_BOX_TRANSPORT  mTransport = { NewMessage, DxeSend, FreeMessage };

RETURN_STATUS
EFIAPI
SaveLockBox (
  IN GUID   *Guid,
  IN VOID   *Buffer,
  IN UINTN  Length
  )
{
  // An empty save is refused here, before any pool is taken.
  if ((Guid == NULL) || (Buffer == NULL) || (Length == 0)) {
    return RETURN_INVALID_PARAMETER;
  }

  LOCK_BOX_MESSAGE  *Message = NewMessage (EFI_SMM_LOCK_BOX_COMMAND_SAVE, sizeof (EFI_SMM_LOCK_BOX_PARAMETER_SAVE));
  if (Message == NULL) {
    return RETURN_OUT_OF_RESOURCES;
  }

  CopyGuid (&Message->Data.Save.Guid, Guid);
  // Only the physical address and the length travel in the message, not the bytes, so its size is
  // the same for any Length.
  Message->Data.Save.Buffer = PointerToPhysical (Buffer);
  Message->Data.Save.Length = Length;
  return SendAndFree (Message);
}

RETURN_STATUS
EFIAPI
SetLockBoxAttributes (
  IN GUID    *Guid,
  IN UINT64  Attributes
  )
{
  if (Guid == NULL) {
    return RETURN_INVALID_PARAMETER;
  }

  LOCK_BOX_MESSAGE  *Message = NewMessage (EFI_SMM_LOCK_BOX_COMMAND_SET_ATTRIBUTES,
                                           sizeof (EFI_SMM_LOCK_BOX_PARAMETER_SET_ATTRIBUTES));
  if (Message == NULL) {
    return RETURN_OUT_OF_RESOURCES;
  }

  CopyGuid (&Message->Data.SetAttributes.Guid, Guid);
  Message->Data.SetAttributes.Attributes = Attributes;
  return SendAndFree (Message);
}

RETURN_STATUS
EFIAPI
UpdateLockBox (
  IN GUID   *Guid,
  IN UINTN  Offset,
  IN VOID   *Buffer,
  IN UINTN  Length
  )
{
  if ((Guid == NULL) || (Buffer == NULL) || (Length == 0)) {
    return RETURN_INVALID_PARAMETER;
  }

  LOCK_BOX_MESSAGE  *Message = NewMessage (EFI_SMM_LOCK_BOX_COMMAND_UPDATE, sizeof (EFI_SMM_LOCK_BOX_PARAMETER_UPDATE));
  if (Message == NULL) {
    return RETURN_OUT_OF_RESOURCES;
  }

  CopyGuid (&Message->Data.Update.Guid, Guid);
  // Offset counts from the start of the saved box; Buffer already points at the first new byte and
  // is not moved by it.
  Message->Data.Update.Offset = Offset;
  Message->Data.Update.Buffer = PointerToPhysical (Buffer);
  Message->Data.Update.Length = Length;
  return SendAndFree (Message);
}

RETURN_STATUS
EFIAPI
RestoreLockBox (
  IN     GUID   *Guid,
  IN     VOID   *Buffer OPTIONAL,
  IN OUT UINTN  *Length OPTIONAL
  )
{
  // The arguments are checked in LockBoxRestore.
  return LockBoxRestore (&mTransport, Guid, Buffer, Length);
}

RETURN_STATUS
EFIAPI
RestoreAllLockBoxInPlace (
  VOID
  )
{
  return LockBoxRestoreAll (&mTransport);
}
