/** @file
  Lock-box messages shared by the DXE and PEI instances.
**/
#include "LockBoxLibCommon.h"

#include <Library/BaseMemoryLib.h>
#include <Library/PhysicalAddressLib.h>

// Builds a command, sends it and works out one status, with the phase-specific parts passed in as
// functions. LockBoxMessageInit presets ReturnStatus to a device error, so a message that nobody
// answered does not read as success. LockBoxSend returns the transport's error if there is one and
// looks at ReturnStatus only after a good send.
VOID
LockBoxMessageInit (
  OUT LOCK_BOX_MESSAGE  *Message,
  IN  UINT32            Command,
  IN  UINT32            DataLength
  )
{
  ZeroMem (Message, sizeof (*Message));
  CopyGuid (&Message->HeaderGuid, &gEfiSmmLockBoxCommunicationGuid);
  Message->MessageLength            = DataLength;
  Message->Data.Header.Command      = Command;
  Message->Data.Header.DataLength   = DataLength;
  Message->Data.Header.ReturnStatus = (UINT64)EFI_DEVICE_ERROR;
}

RETURN_STATUS
LockBoxSend (
  IN LOCK_BOX_SEND     Send,
  IN LOCK_BOX_MESSAGE  *Message
  )
{
  // With an 8-byte UINTN the communicate header takes 24 bytes, so a 40-byte record gives a Size
  // of 64.
  UINTN       Size   = OFFSET_OF (LOCK_BOX_MESSAGE, Data) + Message->MessageLength;
  EFI_STATUS  Status = Send (Message, &Size);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  return (RETURN_STATUS)Message->Data.Header.ReturnStatus;
}

RETURN_STATUS
LockBoxRestore (
  IN     CONST LOCK_BOX_TRANSPORT  *Transport,
  IN     GUID                      *Guid,
  IN     VOID                      *Buffer OPTIONAL,
  IN OUT UINTN                     *Length OPTIONAL
  )
{
  // Buffer and Length come together or not at all; with neither, the zeros sent below ask for a
  // restore to the original address.
  if ((Guid == NULL) || ((Buffer == NULL) != (Length == NULL))) {
    return RETURN_INVALID_PARAMETER;
  }

  LOCK_BOX_MESSAGE  *Message = Transport->New (EFI_SMM_LOCK_BOX_COMMAND_RESTORE,
                                               sizeof (EFI_SMM_LOCK_BOX_PARAMETER_RESTORE));
  if (Message == NULL) {
    return RETURN_OUT_OF_RESOURCES;
  }

  // The restore record is written through the Save member, which relies on both having the same
  // layout.
  CopyGuid (&Message->Data.Save.Guid, Guid);
  Message->Data.Save.Buffer = (Buffer == NULL) ? 0 : PointerToPhysical (Buffer);
  Message->Data.Save.Length = (Length == NULL) ? 0 : *Length;
  RETURN_STATUS  Status = LockBoxSend (Transport->Send, Message);
  // The length is copied out on failure too, so a caller whose buffer was too small can learn the
  // size needed. This must precede Free.
  if (Length != NULL) {
    *Length = (UINTN)Message->Data.Save.Length;
  }

  if (Transport->Free != NULL) {
    Transport->Free (Message);
  }

  return Status;
}

RETURN_STATUS
LockBoxRestoreAll (
  IN CONST LOCK_BOX_TRANSPORT  *Transport
  )
{
  LOCK_BOX_MESSAGE  *Message = Transport->New (EFI_SMM_LOCK_BOX_COMMAND_RESTORE_ALL_IN_PLACE,
                                               sizeof (EFI_SMM_LOCK_BOX_PARAMETER_RESTORE_ALL_IN_PLACE));
  if (Message == NULL) {
    return RETURN_OUT_OF_RESOURCES;
  }

  RETURN_STATUS  Status = LockBoxSend (Transport->Send, Message);
  if (Transport->Free != NULL) {
    Transport->Free (Message);
  }

  return Status;
}
