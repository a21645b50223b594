/** @file
  SMM OEM services: a 14-slot table of board hooks published through the
  SMM runtime services table and in the boot-services database. Slot 1
  hands out the board's flash ranges, slot 13 the protected variables; the
  others answer EFI_UNSUPPORTED. The SMM instance (record and table) lives in
  SMRAM, the boot-services instance in reserved memory.
**/
#include <PiSmm.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/SmramBufferCheckLib.h>
#include <Library/PhysicalAddressLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Guid/ChipsetServicesGuids.h>
#include <Guid/GlobalVariable.h>
#include <Protocol/SmmReadyToLock.h>
#include <Protocol/SmmRt.h>

#include "OemServicesBridgeSmm.h"

SMM_OEM_SERVICES_RECORD  *mOemServicesRecord     = NULL;
SMM_OEM_SERVICES_RECORD  *mOemServicesBootRecord = NULL;
static BOOLEAN           mBootServicesUsable     = TRUE;

#pragma pack(1)
static SMM_OEM_FLASH_RANGE  mFlashRanges[4] = {
  { 0, 0xFFDA5020, 0x4DE0 },       // flash event log
  { 1, 0xFFDA9E00, 0x20   },
  { 2, 0xFFDA9E20, 0x20   },
  { 3, 0xFFDA9E40, 0x10C0 },
};
#pragma pack()
static_assert (sizeof (mFlashRanges) == 72, "four 18-byte ranges");

static SMM_OEM_PROTECTED_VARIABLE  mProtectedVariables[] = {
  { EFI_GLOBAL_VARIABLE,                  (CHAR16 *)u"KEK" },
  { EFI_GLOBAL_VARIABLE,                  (CHAR16 *)u"PK" },
  { CHIPSET_IMAGE_SECURITY_DATABASE_GUID, (CHAR16 *)u"db" },
  { CHIPSET_IMAGE_SECURITY_DATABASE_GUID, (CHAR16 *)u"dbx" },
  { CHIPSET_BREVANT_VARIABLE_GUID,        (CHAR16 *)u"BrevantSecureVariableHash" },
  { CHIPSET_BREVANT_VARIABLE_GUID,        (CHAR16 *)u"BrevantUUID" },
  { { 0, 0, 0, { 0, 0, 0, 0, 0, 0, 0, 0 } }, NULL },
};

VOID
EFIAPI
OemServicesBridgeResetState (
  VOID
  )
{
  mOemServicesRecord     = NULL;
  mOemServicesBootRecord = NULL;
  mBootServicesUsable    = TRUE;
}

static EFI_STATUS
EFIAPI
OemServiceUnsupported (
  IN SMM_OEM_SERVICES_PROTOCOL  *This,
  IN UINTN                      NumberOfArguments,
  ...
  )
{
  return EFI_UNSUPPORTED;
}

//
// Slot 1 (UINTN *Count, VOID **Buffer): the flash ranges in a new block.
// Boot-services pool while boot services exist; SMRAM pool afterwards, so
// no SMI ever calls into memory the operating system owns.
//
static EFI_STATUS
EFIAPI
OemServiceFlashRanges (
  IN SMM_OEM_SERVICES_PROTOCOL  *This,
  IN UINTN                      NumberOfArguments,
  ...
  )
{
  VA_LIST     Marker;
  UINTN       *Count;
  VOID        **Buffer;
  VOID        *Block = NULL;
  EFI_STATUS  Status;

  VA_START (Marker, NumberOfArguments);
  Count  = VA_ARG (Marker, UINTN *);
  Buffer = VA_ARG (Marker, VOID **);
  VA_END (Marker);

  if (Count != NULL) {
    *Count = ARRAY_SIZE (mFlashRanges);
  }
  if (mBootServicesUsable && (gBS != NULL)) {
    Status = gBS->AllocatePool (EfiBootServicesData, sizeof (mFlashRanges), &Block);
  } else if (gSmst != NULL) {
    Status = gSmst->SmmAllocatePool (EfiRuntimeServicesData, sizeof (mFlashRanges), &Block);
  } else {
    Status = EFI_OUT_OF_RESOURCES;
  }
  if (!EFI_ERROR (Status) && (Block != NULL) && (Buffer != NULL)) {
    CopyMem (Block, mFlashRanges, sizeof (mFlashRanges));
    *Buffer = Block;
  }
  return EFI_MEDIA_CHANGED;
}

//
// Slot 13 (VOID **List, BOOLEAN *Flag): the protected variables.
//
static EFI_STATUS
EFIAPI
OemServiceProtectedVariables (
  IN SMM_OEM_SERVICES_PROTOCOL  *This,
  IN UINTN                      NumberOfArguments,
  ...
  )
{
  VA_LIST  Marker;
  VOID     **List;
  BOOLEAN  *Flag;

  VA_START (Marker, NumberOfArguments);
  List = VA_ARG (Marker, VOID **);
  Flag = VA_ARG (Marker, BOOLEAN *);
  VA_END (Marker);

  if (Flag != NULL) {
    *Flag = TRUE;
  }
  if (List != NULL) {
    *List = mProtectedVariables;
  }
  return EFI_MEDIA_CHANGED;
}

static EFI_STATUS
EFIAPI
OnSmmReadyToLock (
  IN CONST EFI_GUID  *Protocol,
  IN VOID            *Interface,
  IN EFI_HANDLE      Handle
  )
{
  mBootServicesUsable = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
OemServicesBridgeEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS               Status;
  SMM_RT_PROTOCOL          *BootRt = NULL;
  SMM_RT_PROTOCOL          *SmmRt  = NULL;
  SMM_OEM_SERVICES_RECORD  *Record = NULL;
  SMM_OEM_SERVICES_RECORD  *Copy   = NULL;
  SMM_OEM_SERVICE          *Table  = NULL;
  SMM_OEM_SERVICE          *BootTable = NULL;
  EFI_HANDLE               Handle  = NULL;
  VOID                     *Registration;
  UINTN                    Index;

  Status = gBS->LocateProtocol (&gSmmRtProtocolGuid, NULL, (VOID **)&BootRt);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = BootRt->LocateProtocol (&gSmmRtProtocolGuid, NULL, (VOID **)&SmmRt);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  //
  // Only the instance in SMRAM is kept: the boot-services copy lives in
  // memory the operating system can write.
  //
  if ((SmmRt == NULL) || SmmIsBufferOutsideSmram (PointerToPhysical (SmmRt), sizeof (*SmmRt))) {
    return EFI_SECURITY_VIOLATION;
  }

  //
  // The record SMM callers get, and its hook table, live in SMRAM: an SMM
  // caller at OS time never takes a function pointer from memory the
  // operating system can write. The boot-services record and its own copy of
  // the table stay in reserved memory for callers outside SMM.
  //
  if (gSmst == NULL) {
    return EFI_UNSUPPORTED;
  }
  Status = gSmst->SmmAllocatePool (EfiRuntimeServicesData, sizeof (*Record), (VOID **)&Record);
  if (EFI_ERROR (Status) || (Record == NULL)) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = gSmst->SmmAllocatePool (EfiRuntimeServicesData, SMM_OEM_SERVICES_COUNT * sizeof (SMM_OEM_SERVICE), (VOID **)&Table);
  if (EFI_ERROR (Status) || (Table == NULL)) {
    gSmst->SmmFreePool (Record);
    return EFI_OUT_OF_RESOURCES;
  }
  ZeroMem (Record, sizeof (*Record));
  for (Index = 0; Index < SMM_OEM_SERVICES_COUNT; Index++) {
    Table[Index] = OemServiceUnsupported;
  }
  Table[SMM_OEM_SERVICE_FLASH_RANGES]        = OemServiceFlashRanges;
  Table[SMM_OEM_SERVICE_PROTECTED_VARIABLES] = OemServiceProtectedVariables;
  Record->Interface.Funcs = Table;

  Status = SmmRt->InstallProtocolInterface (&Handle, &gSmmOemServicesProtocolGuid, EFI_NATIVE_INTERFACE, &Record->Interface);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Record->Handle      = Handle;
  mOemServicesRecord  = Record;

  Status = gBS->AllocatePool (EfiReservedMemoryType, sizeof (*Copy), (VOID **)&Copy);
  if (EFI_ERROR (Status) || (Copy == NULL)) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = gBS->AllocatePool (EfiReservedMemoryType, SMM_OEM_SERVICES_COUNT * sizeof (SMM_OEM_SERVICE), (VOID **)&BootTable);
  if (EFI_ERROR (Status) || (BootTable == NULL)) {
    gBS->FreePool (Copy);
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem (BootTable, Table, SMM_OEM_SERVICES_COUNT * sizeof (SMM_OEM_SERVICE));
  CopyMem (Copy, Record, sizeof (*Copy));
  Copy->Handle           = NULL;
  Copy->Interface.Funcs  = BootTable;
  mOemServicesBootRecord = Copy;
  gSmst->SmmRegisterProtocolNotify (&gEfiSmmReadyToLockProtocolGuid, OnSmmReadyToLock, &Registration);
  Handle = NULL;
  return gBS->InstallProtocolInterface (&Handle, &gSmmOemServicesProtocolGuid, EFI_NATIVE_INTERFACE, &Copy->Interface);
}
