// Sample SMM driver that runs code on several processors: per-thread MSR
// writes, a rendezvous of every thread under a spin lock, threads parked
// across two SMIs, a procedure that waits for its caller, and a deadlock.
#include <PiSmm.h>
#include <Library/BaseLib.h>
#include <Library/SynchronizationLib.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmCpu.h>
#include <Protocol/SmmSwDispatch2.h>

#include "SampleModules.h"

// The entry point finds the SMM services and registers one handler for a run of software SMI
// values; the handler picks a scenario by the value it was registered with. The processor that
// took the SMI starts procedures on others, coordinates with them through the volatile globals
// below, and reports through RAX and RBX in its own save state. Park and release are two halves of
// one scenario: the counters and mGo left by the first SMI are what the second works on.
static EFI_GUID mSmmBase2Guid = EFI_SMM_BASE2_PROTOCOL_GUID;
static EFI_GUID mSwGuid = EFI_SMM_SW_DISPATCH2_PROTOCOL_GUID;
static EFI_GUID mCpuGuid = EFI_SMM_CPU_PROTOCOL_GUID;
static EFI_SMM_SYSTEM_TABLE2  *mSmst;
static EFI_SMM_CPU_PROTOCOL   *mSmmCpu;

static SPIN_LOCK        mLock;
static volatile UINT32  mArrived;
static volatile UINT32  mLeft;
static volatile UINT32  mGo;
static volatile UINT32  mHello;
static volatile UINT32  mAnswer;
static volatile UINT32  mNever;
// One slot per thread, indexed by the low six bits of its APIC id. A slot holds a visited mark and
// a bootstrap flag, not a processor index.
static volatile UINT64  mSeenIndex[64];

static UINT32 OwnApicId (VOID)
{
  UINT32  Edx = 0;
  // CPUID leaf 0xB returns the x2APIC id of the executing thread in EDX.
  AsmCpuidEx (0xB, 0, NULL, NULL, NULL, &Edx);
  return Edx;
}

static VOID SetResult (UINTN Cpu, UINT64 Rax, UINT64 Rbx)
{
  // Writing the save state changes the registers the interrupted code sees once the processor
  // leaves SMM.
  mSmmCpu->WriteSaveState (mSmmCpu, 8, EFI_SMM_SAVE_STATE_REGISTER_RAX, Cpu, &Rax);
  mSmmCpu->WriteSaveState (mSmmCpu, 8, EFI_SMM_SAVE_STATE_REGISTER_RBX, Cpu, &Rbx);
}

static VOID EFIAPI WriteOwnMsr (VOID *Argument)
{
  (void)Argument;
  AsmWriteMsr64 (0x1A4, 0x100 + OwnApicId ());
}

static VOID EFIAPI Arrive (VOID *Argument)
{
  (void)Argument;
  AcquireSpinLock (&mLock);
  mArrived = mArrived + 1;
  // Release before spinning on mGo; a thread that kept the lock would block later arrivals and the
  // count would never fill.
  ReleaseSpinLock (&mLock);
  while (mGo == 0) {
    CpuPause ();
  }
  // Threads leave together and without the lock, so the increment itself must be atomic.
  InterlockedIncrement (&mLeft);
}

static VOID EFIAPI WaitForCaller (VOID *Argument)
{
  (void)Argument;
  while (mHello == 0) {
    CpuPause ();
  }
  // The answer doubles as the completion flag, so it must not be zero.
  mAnswer = SAMPLE_MP_HANDSHAKE_ANSWER;
}

static VOID EFIAPI WaitForNothing (VOID *Argument)
{
  (void)Argument;
  while (mNever == 0) {
    CpuPause ();
  }
}

static VOID EFIAPI StoreWho (VOID *Argument)
{
  UINT64  *Table = (UINT64 *)Argument;
  // Bit 8 of IA32_APIC_BASE is set on the bootstrap processor only, which therefore stores 0x8000
  // and others 0.
  Table[OwnApicId () & 63] = AsmReadMsr64 (0x1B) & 0x100 ? 0x8000 : 0;
  // Bit 0 tells a visited slot from one still zero.
  Table[OwnApicId () & 63] |= 1;
}

static UINTN StartOthers (EFI_AP_PROCEDURE Procedure, UINTN Monarch, VOID *Argument)
{
  UINTN  Started = 0;
  for (UINTN Cpu = 0; Cpu < mSmst->NumberOfCpus; Cpu++) {
    if (Cpu == Monarch) {
      continue;
    }
    // Only successful starts are counted, so callers wait for no thread that failed to start.
    if (!EFI_ERROR (mSmst->SmmStartupThisAp (Procedure, Cpu, Argument))) {
      Started++;
    }
  }
  return Started;
}

static EFI_STATUS EFIAPI MpHandler (EFI_HANDLE Handle, const VOID *Context, VOID *CommBuffer, UINTN *CommSize)
{
  (void)Handle;
  (void)CommSize;
  const EFI_SMM_SW_REGISTER_CONTEXT  *Registered = (const EFI_SMM_SW_REGISTER_CONTEXT *)Context;
  const EFI_SMM_SW_CONTEXT           *Sw = (const EFI_SMM_SW_CONTEXT *)CommBuffer;
  const UINTN                        Me = Sw->SwSmiCpuIndex;
  UINTN                              Started;

  switch (Registered->SwSmiInputValue) {
    case SAMPLE_SWSMI_MP_MSR:
      Started = StartOthers (WriteOwnMsr, Me, NULL);
      WriteOwnMsr (NULL);
      SetResult (Me, Started, 0);
      break;
    case SAMPLE_SWSMI_MP_RENDEZVOUS:
      // The caller counts itself as arrived. All three are reset before any start, or a stale mGo
      // would let threads straight through.
      mArrived = 1;
      mLeft = 0;
      mGo = 0;
      Started = StartOthers (Arrive, Me, NULL);
      // With 7 others started this waits for 8 arrivals, and the loop below for 7 departures.
      while (mArrived < Started + 1) {
        CpuPause ();
      }
      mGo = 1;
      // A thread still spinning when a later SMI clears mGo would stay stuck, so wait for all to
      // leave.
      while (mLeft < Started) {
        CpuPause ();
      }
      SetResult (Me, mArrived, mLeft);
      break;
    case SAMPLE_SWSMI_MP_PARK:
      mArrived = 1;
      mLeft = 0;
      mGo = 0;
      Started = StartOthers (Arrive, Me, NULL);
      while (mArrived < Started + 1) {
        CpuPause ();
      }
      // Returns with mGo still 0, so the started threads keep spinning in Arrive.
      SetResult (Me, mArrived, 0);
      break;
    case SAMPLE_SWSMI_MP_RELEASE:
      mGo = 1;
      // mArrived includes the processor that parked the others: 8 arrived means 7 must leave.
      while (mLeft < mArrived - 1) {
        CpuPause ();
      }
      SetResult (Me, mLeft, 0);
      break;
    case SAMPLE_SWSMI_MP_DEADLOCK:
      mNever = 0;
      mSmst->SmmStartupThisAp (WaitForNothing, (Me + 1) % mSmst->NumberOfCpus, NULL);
      // Nothing in this driver sets mNever, so neither side finishes and no result is written.
      while (mNever == 0) {
        CpuPause ();
      }
      break;
    case SAMPLE_SWSMI_MP_HANDSHAKE:
      mHello = 0;
      mAnswer = 0;
      // The target is the next processor, wrapping at the end: with 8 processors, 7 picks 0. A
      // failed start reports 0, which differs from the real answer.
      if (EFI_ERROR (mSmst->SmmStartupThisAp (WaitForCaller, (Me + 1) % mSmst->NumberOfCpus, NULL))) {
        SetResult (Me, 0, 0);
        break;
      }
      // Set only after the start call returns, so the handshake needs a call that does not wait
      // for the procedure to end.
      mHello = 1;
      while (mAnswer == 0) {
        CpuPause ();
      }
      SetResult (Me, mAnswer, 0);
      break;
    case SAMPLE_SWSMI_MP_WHO: {
      for (UINTN i = 0; i < 64; i++) {
        mSeenIndex[i] = 0;
      }
      StartOthers (StoreWho, Me, (VOID *)mSeenIndex);
      StoreWho ((VOID *)mSeenIndex);
      UINT64  Bad = 0;
      for (UINTN Cpu = 0; Cpu < mSmst->NumberOfCpus; Cpu++) {
        UINT64  ApicId = 0;
        mSmmCpu->ReadSaveState (mSmmCpu, 8, EFI_SMM_SAVE_STATE_REGISTER_PROCESSOR_ID, Cpu, &ApicId);
        // Processor 0 is expected to be the bootstrap processor, giving 0x8001; the others give 1.
        const UINT64  Expected = (Cpu == 0 ? 0x8000u : 0u) | 1u;
        if (mSeenIndex[ApicId & 63] != Expected) {
          Bad++;
        }
      }
      SetResult (Me, Bad, 0);
      break;
    }
    default:
      break;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CoresSampleMpSmmEntry (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  (void)ImageHandle;
  EFI_SMM_BASE2_PROTOCOL  *SmmBase = NULL;
  EFI_STATUS Status = SystemTable->BootServices->LocateProtocol (&mSmmBase2Guid, NULL, (VOID **)&SmmBase);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = SmmBase->GetSmstLocation (SmmBase, &mSmst);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  EFI_SMM_SW_DISPATCH2_PROTOCOL  *Sw = NULL;
  Status = mSmst->SmmLocateProtocol (&mSwGuid, NULL, (VOID **)&Sw);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // The handler uses mSmmCpu without a check, so it must be set before anything is registered.
  Status = mSmst->SmmLocateProtocol (&mCpuGuid, NULL, (VOID **)&mSmmCpu);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  InitializeSpinLock (&mLock);
  // Relies on the values being consecutive, 0x70 to 0x76. A failure part way returns with the
  // earlier registrations in place.
  for (UINTN Value = SAMPLE_SWSMI_MP_MSR; Value <= SAMPLE_SWSMI_MP_WHO; Value++) {
    EFI_SMM_SW_REGISTER_CONTEXT  Context = { Value };
    EFI_HANDLE                   Handle = NULL;
    Status = Sw->Register (Sw, MpHandler, &Context, &Handle);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}
