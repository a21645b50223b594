/** @file
  S3 boot-script save library, SMM instance. Loaded in SMM, a module saves
  into the boot's one table until SMM is ready to lock; after that its
  entries go to the SMM table in SMRAM (shared by every SMM module through
  the SMM configuration table), which the resume path merges into the boot
  table it keeps at S3 entry, so a resume replays them after the boot's
  entries. Nothing outside SMRAM decides what the SMM table holds. Loaded
  outside SMM, the instance behaves as the DXE one.
**/
#include "S3BootScriptLibInternal.h"

#include <PiSmm.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmReadyToLock.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>

namespace {

EFI_SMM_SYSTEM_TABLE2  *mSmst     = NULL;
BOOT_SCRIPT_SMM_TABLE  *mSmmTable = NULL;
BOOLEAN                mLocked    = FALSE;
VOID                   *mLockRegistration = NULL;

EFI_STATUS
EFIAPI
OnSmmReadyToLock (
  IN CONST EFI_GUID  *Protocol,
  IN VOID            *Interface,
  IN EFI_HANDLE      Handle
  )
{
  mLocked = TRUE;
  return EFI_SUCCESS;
}

//
// The SMM table of this SMM core: found among the SMM configuration tables,
// or made (in SMRAM) and published there by the first module.
//
BOOT_SCRIPT_SMM_TABLE *
SmmTable (
  VOID
  )
{
  for (UINTN Index = 0; Index < mSmst->NumberOfTableEntries; Index++) {
    if (CompareGuid (&mSmst->SmmConfigurationTable[Index].VendorGuid, &gBootScriptSmmTableGuid)) {
      return (BOOT_SCRIPT_SMM_TABLE *)mSmst->SmmConfigurationTable[Index].VendorTable;
    }
  }

  const UINTN  Size  = OFFSET_OF (BOOT_SCRIPT_SMM_TABLE, Table) + BOOT_SCRIPT_SMM_TABLE_SIZE;
  VOID         *Area = NULL;
  if (EFI_ERROR (mSmst->SmmAllocatePool (EfiRuntimeServicesData, Size, &Area))) {
    return NULL;
  }

  auto  *Smm = (BOOT_SCRIPT_SMM_TABLE *)Area;
  ZeroMem (Smm, Size);
  Smm->Table.Signature  = BOOT_SCRIPT_TABLE_SIGNATURE;
  Smm->Table.Version    = BOOT_SCRIPT_TABLE_VERSION;
  Smm->Table.HeaderSize = sizeof (BOOT_SCRIPT_TABLE_HEADER);
  Smm->Table.Length     = sizeof (BOOT_SCRIPT_TABLE_HEADER);
  Smm->Table.Capacity   = BOOT_SCRIPT_SMM_TABLE_SIZE;
  Smm->MergedLength     = sizeof (BOOT_SCRIPT_TABLE_HEADER);
  if (EFI_ERROR (mSmst->SmmInstallConfigurationTable (mSmst, &gBootScriptSmmTableGuid, Smm, Size))) {
    mSmst->SmmFreePool (Smm);
    return NULL;
  }

  return Smm;
}

}  // namespace

BOOT_SCRIPT_TABLE_HEADER *
S3BootScriptTableFor (
  UINTN          Length,
  UINT16         OpCode,
  RETURN_STATUS  *Status
  )
{
  if ((mSmst == NULL) || !mLocked) {
    return S3BootScriptBootTableFor (Length, OpCode, Status);
  }

  if (mSmmTable == NULL) {
    DEBUG ((DEBUG_ERROR, "S3 boot script: no SMM table, entry (opcode 0x%x) saved in SMM not kept\n", OpCode));
    *Status = RETURN_NOT_READY;
    return NULL;
  }

  BOOT_SCRIPT_TABLE_HEADER  *Table = &mSmmTable->Table;
  if ((Table->Signature != BOOT_SCRIPT_TABLE_SIGNATURE) || (Table->Capacity != BOOT_SCRIPT_SMM_TABLE_SIZE) ||
      (Table->Length < sizeof (BOOT_SCRIPT_TABLE_HEADER)) || (Table->Length > Table->Capacity))
  {
    DEBUG ((DEBUG_ERROR, "S3 boot script: the SMM table is damaged, entry not saved\n"));
    *Status = RETURN_VOLUME_CORRUPTED;
    return NULL;
  }

  if (Length > Table->Capacity - Table->Length) {
    DEBUG ((
      DEBUG_ERROR,
      "S3 boot script: the SMM table is full (%u of %u bytes), entry (opcode 0x%x) not saved\n",
      Table->Length,
      Table->Capacity,
      OpCode
      ));
    *Status = RETURN_OUT_OF_RESOURCES;
    return NULL;
  }

  *Status = RETURN_SUCCESS;
  return Table;
}

EFI_STATUS
EFIAPI
SmmS3BootScriptLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  mSmst     = NULL;
  mSmmTable = NULL;
  mLocked   = FALSE;

  EFI_SMM_BASE2_PROTOCOL  *SmmBase2 = NULL;
  BOOLEAN                 InSmram   = FALSE;
  if ((SystemTable == NULL) || (SystemTable->BootServices == NULL) ||
      EFI_ERROR (SystemTable->BootServices->LocateProtocol (&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&SmmBase2)))
  {
    return EFI_SUCCESS;
  }

  SmmBase2->InSmm (SmmBase2, &InSmram);
  EFI_SMM_SYSTEM_TABLE2  *Smst = NULL;
  if (!InSmram || EFI_ERROR (SmmBase2->GetSmstLocation (SmmBase2, &Smst)) || (Smst == NULL)) {
    return EFI_SUCCESS;
  }

  mSmst     = Smst;
  mSmmTable = SmmTable ();
  if (mSmmTable == NULL) {
    DEBUG ((DEBUG_ERROR, "S3 boot script: no SMRAM for the SMM table, entries saved after ready-to-lock are refused\n"));
  }

  VOID  *Interface = NULL;
  if (!EFI_ERROR (mSmst->SmmLocateProtocol (&gEfiSmmReadyToLockProtocolGuid, NULL, &Interface))) {
    mLocked = TRUE;
  } else {
    mSmst->SmmRegisterProtocolNotify (&gEfiSmmReadyToLockProtocolGuid, OnSmmReadyToLock, &mLockRegistration);
  }

  //
  // The boot table exists from here on, so the resume path keeps one for the
  // SMM entries to be merged into even when DXE saves none.
  //
  if (!mLocked) {
    RETURN_STATUS  Status;
    S3BootScriptBootTableFor (0, 0, &Status);
  }

  return EFI_SUCCESS;
}
