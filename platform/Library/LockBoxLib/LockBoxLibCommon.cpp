/** @file
  Lock-box messages shared by the DXE and PEI instances.
**/
#include "LockBoxLibCommon.h"

#include <Library/BaseMemoryLib.h>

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
  UINTN       Size   = OFFSET_OF (LOCK_BOX_MESSAGE, Data) + Message->MessageLength;
  EFI_STATUS  Status = Send (Message, &Size);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  return (RETURN_STATUS)Message->Data.Header.ReturnStatus;
}
