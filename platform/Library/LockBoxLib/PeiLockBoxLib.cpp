/** @file
  Lock boxes from PEI (an S3 resume): restores only, each one message to the
  SMM lock-box service through the PEI SMM communication PPI, in a PEI pool
  buffer. Saving, updating and setting attributes belong to DXE.
**/
#include "LockBoxLibCommon.h"

#include <PiPei.h>
#include <Ppi/SmmCommunication.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/LockBoxLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Library/PhysicalAddressLib.h>

namespace {

EFI_STATUS
PeiSend (
  LOCK_BOX_MESSAGE  *Message,
  UINTN             *Size
  )
{
  const EFI_PEI_SERVICES         **PeiServices  = GetPeiServicesTablePointer ();
  EFI_PEI_SMM_COMMUNICATION_PPI  *Communication = NULL;
  if (EFI_ERROR ((*PeiServices)->LocatePpi (PeiServices, &gEfiPeiSmmCommunicationPpiGuid, 0, NULL,
                                            (VOID **)&Communication)))
  {
    DEBUG ((DEBUG_ERROR, "Lock box: no SMM communication in PEI\n"));
    return EFI_NOT_STARTED;
  }

  return Communication->Communicate (Communication, Message, Size);
}

LOCK_BOX_MESSAGE *
NewMessage (
  UINT32  Command,
  UINT32  DataLength
  )
{
  const EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();
  LOCK_BOX_MESSAGE        *Message      = NULL;
  if (EFI_ERROR ((*PeiServices)->AllocatePool (PeiServices, sizeof (*Message), (VOID **)&Message))) {
    return NULL;
  }

  LockBoxMessageInit (Message, Command, DataLength);
  return Message;
}

}  // namespace

RETURN_STATUS
EFIAPI
SaveLockBox (
  IN GUID   *Guid,
  IN VOID   *Buffer,
  IN UINTN  Length
  )
{
  (VOID)Guid;
  (VOID)Buffer;
  (VOID)Length;
  return RETURN_UNSUPPORTED;
}

RETURN_STATUS
EFIAPI
SetLockBoxAttributes (
  IN GUID    *Guid,
  IN UINT64  Attributes
  )
{
  (VOID)Guid;
  (VOID)Attributes;
  return RETURN_UNSUPPORTED;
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
  (VOID)Guid;
  (VOID)Offset;
  (VOID)Buffer;
  (VOID)Length;
  return RETURN_UNSUPPORTED;
}

RETURN_STATUS
EFIAPI
RestoreLockBox (
  IN     GUID   *Guid,
  IN     VOID   *Buffer OPTIONAL,
  IN OUT UINTN  *Length OPTIONAL
  )
{
  if ((Guid == NULL) || ((Buffer == NULL) != (Length == NULL))) {
    return RETURN_INVALID_PARAMETER;
  }

  LOCK_BOX_MESSAGE  *Message = NewMessage (EFI_SMM_LOCK_BOX_COMMAND_RESTORE, sizeof (EFI_SMM_LOCK_BOX_PARAMETER_RESTORE));
  if (Message == NULL) {
    return RETURN_OUT_OF_RESOURCES;
  }

  CopyGuid (&Message->Data.Save.Guid, Guid);
  Message->Data.Save.Buffer = (Buffer == NULL) ? 0 : PointerToPhysical (Buffer);
  Message->Data.Save.Length = (Length == NULL) ? 0 : *Length;
  RETURN_STATUS  Status = LockBoxSend (PeiSend, Message);
  if (Length != NULL) {
    *Length = (UINTN)Message->Data.Save.Length;
  }

  return Status;
}

RETURN_STATUS
EFIAPI
RestoreAllLockBoxInPlace (
  VOID
  )
{
  LOCK_BOX_MESSAGE  *Message = NewMessage (EFI_SMM_LOCK_BOX_COMMAND_RESTORE_ALL_IN_PLACE,
                                           sizeof (EFI_SMM_LOCK_BOX_PARAMETER_RESTORE_ALL_IN_PLACE));
  if (Message == NULL) {
    return RETURN_OUT_OF_RESOURCES;
  }

  return LockBoxSend (PeiSend, Message);
}
