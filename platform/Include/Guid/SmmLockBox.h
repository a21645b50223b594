/** @file
  The messages of the lock-box service over SMM communication: the
  communicate header names gEfiSmmLockBoxCommunicationGuid, its data is one
  parameter record below. Addresses are physical; the service copies the
  record into SMRAM before it looks at it.
**/
#ifndef PLATFORM_GUID_SMM_LOCK_BOX_H_
#define PLATFORM_GUID_SMM_LOCK_BOX_H_

#include <Base.h>

#define EFI_SMM_LOCK_BOX_COMMUNICATION_GUID \
  { 0x2a3cfebd, 0x27e8, 0x4d0a, { 0x8b, 0x79, 0xd6, 0x88, 0xc2, 0xa3, 0xe1, 0xc0 } }

#define EFI_SMM_LOCK_BOX_COMMAND_SAVE                  1
#define EFI_SMM_LOCK_BOX_COMMAND_UPDATE                2
#define EFI_SMM_LOCK_BOX_COMMAND_RESTORE               3
#define EFI_SMM_LOCK_BOX_COMMAND_SET_ATTRIBUTES        4
#define EFI_SMM_LOCK_BOX_COMMAND_RESTORE_ALL_IN_PLACE  5

/// Bytes one box may hold.
#define EFI_SMM_LOCK_BOX_MAX_LENGTH  SIZE_1MB

#pragma pack(1)
typedef struct {
  UINT32  Command;
  UINT32  DataLength;      // bytes of the whole record, this header included
  UINT64  ReturnStatus;
} EFI_SMM_LOCK_BOX_PARAMETER_HEADER;

typedef struct {
  EFI_SMM_LOCK_BOX_PARAMETER_HEADER  Header;
  GUID                               Guid;
  UINT64                             Buffer;    // save: source; restore: destination (0: in place)
  UINT64                             Length;    // restore: room in, the box's size out
} EFI_SMM_LOCK_BOX_PARAMETER_SAVE, EFI_SMM_LOCK_BOX_PARAMETER_RESTORE;

typedef struct {
  EFI_SMM_LOCK_BOX_PARAMETER_HEADER  Header;
  GUID                               Guid;
  UINT64                             Offset;
  UINT64                             Buffer;
  UINT64                             Length;
} EFI_SMM_LOCK_BOX_PARAMETER_UPDATE;

typedef struct {
  EFI_SMM_LOCK_BOX_PARAMETER_HEADER  Header;
  GUID                               Guid;
  UINT64                             Attributes;
} EFI_SMM_LOCK_BOX_PARAMETER_SET_ATTRIBUTES;

typedef struct {
  EFI_SMM_LOCK_BOX_PARAMETER_HEADER  Header;
} EFI_SMM_LOCK_BOX_PARAMETER_RESTORE_ALL_IN_PLACE;
#pragma pack()

extern EFI_GUID  gEfiSmmLockBoxCommunicationGuid;

#endif // PLATFORM_GUID_SMM_LOCK_BOX_H_
