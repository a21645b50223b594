/** @file
  What the DXE and PEI lock-box libraries share: building the message of one
  command in a communicate buffer and reading its status back.
**/
#ifndef PLATFORM_LIBRARY_LOCK_BOX_LIB_COMMON_H_
#define PLATFORM_LIBRARY_LOCK_BOX_LIB_COMMON_H_

#include <Uefi.h>
#include <Guid/SmmLockBox.h>
#include <Protocol/SmmCommunication.h>

/// A communicate header and the largest parameter record.
typedef struct {
  EFI_GUID  HeaderGuid;
  UINTN     MessageLength;
  union {
    EFI_SMM_LOCK_BOX_PARAMETER_HEADER                Header;
    EFI_SMM_LOCK_BOX_PARAMETER_SAVE                  Save;
    EFI_SMM_LOCK_BOX_PARAMETER_UPDATE                Update;
    EFI_SMM_LOCK_BOX_PARAMETER_SET_ATTRIBUTES        SetAttributes;
    EFI_SMM_LOCK_BOX_PARAMETER_RESTORE_ALL_IN_PLACE  RestoreAll;
  } Data;
} LOCK_BOX_MESSAGE;

/// Sends the message through Communicate; the service's status, or the
/// transport's error.
typedef EFI_STATUS (*LOCK_BOX_SEND) (LOCK_BOX_MESSAGE *Message, UINTN *Size);

/// Fills the communicate header and the parameter header of Command.
VOID
LockBoxMessageInit (
  OUT LOCK_BOX_MESSAGE  *Message,
  IN  UINT32            Command,
  IN  UINT32            DataLength
  );

/// Sends Message and returns the service's status.
RETURN_STATUS
LockBoxSend (
  IN LOCK_BOX_SEND     Send,
  IN LOCK_BOX_MESSAGE  *Message
  );

/// How an instance reaches the service: a message buffer outside SMRAM (NULL:
/// no room), the send, and the release of the buffer (NULL: kept).
typedef struct {
  LOCK_BOX_MESSAGE  *(*New) (UINT32 Command, UINT32 DataLength);
  LOCK_BOX_SEND     Send;
  VOID              (*Free) (LOCK_BOX_MESSAGE *Message);
} LOCK_BOX_TRANSPORT;

/// RestoreLockBox over Transport.
RETURN_STATUS
LockBoxRestore (
  IN     CONST LOCK_BOX_TRANSPORT  *Transport,
  IN     GUID                      *Guid,
  IN     VOID                      *Buffer OPTIONAL,
  IN OUT UINTN                     *Length OPTIONAL
  );

/// RestoreAllLockBoxInPlace over Transport.
RETURN_STATUS
LockBoxRestoreAll (
  IN CONST LOCK_BOX_TRANSPORT  *Transport
  );

#endif // PLATFORM_LIBRARY_LOCK_BOX_LIB_COMMON_H_
