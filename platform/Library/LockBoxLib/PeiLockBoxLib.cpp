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

// Supplies the PEI ends of the shared transport: a pool buffer and a send through the PPI. The
// restores pass mTransport to the shared code, which checks the arguments and reads the answer.
// The services table is fetched and the PPI located on each send, so no state is held between
// calls. A missing PPI reaches the caller as EFI_NOT_STARTED.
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
  // PEI pool takes no memory type, unlike the boot services call.
  if (EFI_ERROR ((*PeiServices)->AllocatePool (PeiServices, sizeof (*Message), (VOID **)&Message))) {
    return NULL;
  }

  LockBoxMessageInit (Message, Command, DataLength);
  return Message;
}

}  // namespace

// Free is NULL because the PEI services offer no way to release pool; each restore therefore uses
// up one message buffer for the rest of PEI.
static CONST LOCK_BOX_TRANSPORT  mTransport = { NewMessage, PeiSend, NULL };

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
  // The arguments are not examined, so even a NULL Guid gets this status and not an invalid
  // parameter error.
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
