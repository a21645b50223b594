/** @file
  Internal layout of the SMM runtime services table (one block in SMRAM).
**/
#ifndef SMM_RT_SERVICES_SMM_H_
#define SMM_RT_SERVICES_SMM_H_

#include <PiSmm.h>
#include <Protocol/SmmRt.h>

#define SMM_RT_SIGNATURE  SIGNATURE_32 ('s', 'm', 'r', 't')

typedef struct {
  UINT8       InUse;
  EFI_GUID    Protocol;
  UINT32      InterfaceType;
  VOID        *Interface;
  EFI_HANDLE  Handle;
} SMM_RT_PROTOCOL_ENTRY;

typedef struct {
  UINT8                   InUse;
  VOID                    *Context;
  EFI_GUID                Protocol;
  SMM_RT_NOTIFY_FUNCTION  Notify;
} SMM_RT_NOTIFY_ENTRY;

typedef struct {
  VOID                      *Context;
  SMM_RT_CALLBACK_FUNCTION  Callback;     ///< NULL: entry free
} SMM_RT_CALLBACK_ENTRY;

typedef struct {
  EFI_GUID  VendorGuid;
  VOID      *Table;                       ///< NULL: entry free
} SMM_RT_CONFIG_ENTRY;

typedef struct {
  UINT64                 Signature;
  UINT64                 LastIndex;
  SMM_RT_PROTOCOL_ENTRY  Protocols[SMM_RT_TABLE_ENTRIES];
  SMM_RT_NOTIFY_ENTRY    Notifies[SMM_RT_TABLE_ENTRIES];
  SMM_RT_CALLBACK_ENTRY  Callbacks[SMM_RT_TABLE_ENTRIES];
  EFI_HANDLE             Scratch[SMM_RT_TABLE_ENTRIES];
  SMM_RT_CONFIG_ENTRY    Configs[SMM_RT_TABLE_ENTRIES];
  SMM_RT_PROTOCOL        Protocol;
} SMM_RT_TABLE;

/// The table in SMRAM (NULL before the start).
extern SMM_RT_TABLE  *mSmmRtTable;
/// The boot-services copy (frozen at the end of the start).
extern SMM_RT_TABLE  *mSmmRtBootCopy;

EFI_STATUS EFIAPI SmmRtServicesSmmEntryPoint (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI SmmRtCommunicationHandler (IN EFI_HANDLE DispatchHandle, IN CONST VOID *Context OPTIONAL,
                                             IN OUT VOID *CommBuffer OPTIONAL, IN OUT UINTN *CommBufferSize OPTIONAL);
VOID       EFIAPI SmmRtResetState (VOID);

#endif // SMM_RT_SERVICES_SMM_H_
