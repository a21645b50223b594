// Sample SMM driver: software SMI handlers that read and change the saved
// registers, and one that takes a buffer from the caller and refuses it when
// it touches SMRAM.
#include <PiSmm.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmCpu.h>
#include <Protocol/SmmSwDispatch2.h>

#include "../../include/cores/SmmDispatch.h"
#include "SampleHelpers.h"
#include "SampleModules.h"

// Registers two software SMI handlers that use the caller's saved registers as arguments and
// results. Each finds the calling processor's index in the communication buffer, reads its inputs
// through the SMM CPU protocol and writes its results back the same way. The entry point locates
// every protocol before the first registration, because the handlers use the globals without
// checking them.
static EFI_GUID mSmmBase2Guid = EFI_SMM_BASE2_PROTOCOL_GUID;
static EFI_GUID mSwGuid = EFI_SMM_SW_DISPATCH2_PROTOCOL_GUID;
static EFI_GUID mCpuGuid = EFI_SMM_CPU_PROTOCOL_GUID;
static EFI_GUID mCheckGuid = SMM_BUFFER_CHECK_PROTOCOL_GUID;
static EFI_SMM_CPU_PROTOCOL       *mSmmCpu;
static SMM_BUFFER_CHECK_PROTOCOL  *mCheck;

static EFI_STATUS EFIAPI RegistersHandler (EFI_HANDLE Handle, const VOID *Context, VOID *CommBuffer, UINTN *CommSize)
{
  (void)Handle;
  (void)Context;
  (void)CommSize;
  const EFI_SMM_SW_CONTEXT  *Sw = (const EFI_SMM_SW_CONTEXT *)CommBuffer;
  UINT64  Rbx = 0;
  mSmmCpu->ReadSaveState (mSmmCpu, sizeof (Rbx), EFI_SMM_SAVE_STATE_REGISTER_RBX, Sw->SwSmiCpuIndex, &Rbx);
  // Unsigned, so an RBX of all ones gives 0.
  UINT64  Rax = Rbx + 1;
  UINT32  Rcx = 0xC0FFEE;
  mSmmCpu->WriteSaveState (mSmmCpu, sizeof (Rax), EFI_SMM_SAVE_STATE_REGISTER_RAX, Sw->SwSmiCpuIndex, &Rax);
  // Only four bytes are written here, unlike the eight for RAX.
  mSmmCpu->WriteSaveState (mSmmCpu, sizeof (Rcx), EFI_SMM_SAVE_STATE_REGISTER_RCX, Sw->SwSmiCpuIndex, &Rcx);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI BufferHandler (EFI_HANDLE Handle, const VOID *Context, VOID *CommBuffer, UINTN *CommSize)
{
  (void)Handle;
  (void)Context;
  (void)CommSize;
  const EFI_SMM_SW_CONTEXT  *Sw = (const EFI_SMM_SW_CONTEXT *)CommBuffer;
  UINT64  Buffer = 0;
  UINT64  Length = 0;
  mSmmCpu->ReadSaveState (mSmmCpu, 8, EFI_SMM_SAVE_STATE_REGISTER_RBX, Sw->SwSmiCpuIndex, &Buffer);
  mSmmCpu->ReadSaveState (mSmmCpu, 8, EFI_SMM_SAVE_STATE_REGISTER_RCX, Sw->SwSmiCpuIndex, &Length);
  // Starts as refused and becomes 0 only after the buffer has been filled.
  UINT64  Result = 1;
  // Address and length come straight from the caller, so the range check must precede the pointer
  // conversion and any write. A zero length is refused without asking the check protocol.
  if (Length != 0 && mCheck->IsBufferOutsideSmmValid (Buffer, Length)) {
    UINT8  *Bytes = (UINT8 *)PhysicalRangeToPointer (Buffer, Length);
    for (UINT64 i = 0; i < Length; i++) {
      // The pattern wraps at a byte: offset 0 gets 0xA0, offset 95 gets 0xFF and offset 96 gets
      // 0x00.
      Bytes[i] = (UINT8)(0xA0 + i);
    }
    Result = 0;
  }
  mSmmCpu->WriteSaveState (mSmmCpu, 8, EFI_SMM_SAVE_STATE_REGISTER_RAX, Sw->SwSmiCpuIndex, &Result);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CoresSampleSwSmiEntry (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  (void)ImageHandle;
  EFI_SMM_BASE2_PROTOCOL  *SmmBase = NULL;
  EFI_SMM_SYSTEM_TABLE2   *Smst = NULL;
  EFI_STATUS Status = SystemTable->BootServices->LocateProtocol (&mSmmBase2Guid, NULL, (VOID **)&SmmBase);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = SmmBase->GetSmstLocation (SmmBase, &Smst);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  EFI_SMM_SW_DISPATCH2_PROTOCOL  *Sw = NULL;
  Status = Smst->SmmLocateProtocol (&mSwGuid, NULL, (VOID **)&Sw);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = Smst->SmmLocateProtocol (&mCpuGuid, NULL, (VOID **)&mSmmCpu);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // Without the check protocol the driver fails to load, so BufferHandler is never registered
  // without its range check.
  Status = Smst->SmmLocateProtocol (&mCheckGuid, NULL, (VOID **)&mCheck);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  EFI_SMM_SW_REGISTER_CONTEXT  Context = { SAMPLE_SWSMI_REGISTERS };
  EFI_HANDLE                   Handle = NULL;
  Status = Sw->Register (Sw, RegistersHandler, &Context, &Handle);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // The context is reused with the second value. If this registration fails, the error is returned
  // while RegistersHandler stays registered.
  Context.SwSmiInputValue = SAMPLE_SWSMI_BUFFER;
  return Sw->Register (Sw, BufferHandler, &Context, &Handle);
}
