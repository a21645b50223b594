/** @file
  PI software-SMI dispatch 2 over the platform's Framework software-SMI
  dispatcher: every PI registration becomes a Framework registration of the
  bridge's thunk, which builds the PI context and calls the PI handler.
**/
#include <PiSmm.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SmmCpu.h>

#include "SwSmiDispatchBridgeSmm.h"

// Doubles as the ready flag: it stays NULL until the entry point finds the Framework dispatcher,
// and SwRegister and SwUnRegister refuse to work while it is NULL.
static EFI_SMM_SW_DISPATCH_PROTOCOL  *mFrameworkSw = NULL;
static EFI_SMM_CPU_PROTOCOL          *mSmmCpu      = NULL;
// I/O port numbers that the entry point takes from the Framework SMM control protocol; the thunk
// reads both ports on each dispatched SMI.
static UINT8                         mTriggerPort  = 0;
static UINT8                         mDataPort     = 0;
// A head that points at itself is an empty list, so walking it is valid even before the entry
// point runs.
LIST_ENTRY                           mSwThunkList  = { &mSwThunkList, &mSwThunkList };

static EFI_STATUS EFIAPI SwRegister (IN CONST EFI_SMM_SW_DISPATCH2_PROTOCOL *This, IN EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                     IN OUT EFI_SMM_SW_REGISTER_CONTEXT *RegisterContext, OUT EFI_HANDLE *DispatchHandle);
static EFI_STATUS EFIAPI SwUnRegister (IN CONST EFI_SMM_SW_DISPATCH2_PROTOCOL *This, IN EFI_HANDLE DispatchHandle);

// This object itself is what gets published. The 0 for MaximumSwiValue is a placeholder that the
// entry point replaces before installing the protocol.
EFI_SMM_SW_DISPATCH2_PROTOCOL  mSwDispatch2 = { SwRegister, SwUnRegister, 0 };

// Puts the globals back to their state before the entry point ran. Records still on the list are
// only forgotten, neither freed nor unregistered from the Framework dispatcher.
VOID
EFIAPI
SwSmiBridgeResetState (
  VOID
  )
{
  mFrameworkSw = NULL;
  mSmmCpu      = NULL;
  mTriggerPort = 0;
  mDataPort    = 0;
  InitializeListHead (&mSwThunkList);
  mSwDispatch2.MaximumSwiValue = 0;
}

// Registers SwSmiThunk, not the caller's handler, with the Framework dispatcher and keeps the
// handler in a record that the thunk looks up later. The handle returned is the Framework one,
// which SwUnRegister needs to find both the registration and the record.
static EFI_STATUS
EFIAPI
SwRegister (
  IN CONST EFI_SMM_SW_DISPATCH2_PROTOCOL  *This,
  IN       EFI_SMM_HANDLER_ENTRY_POINT2   DispatchFunction,
  IN OUT   EFI_SMM_SW_REGISTER_CONTEXT    *RegisterContext,
  OUT      EFI_HANDLE                     *DispatchHandle
  )
{
  EFI_SMM_SW_DISPATCH_CONTEXT  Context;
  EFI_STATUS                   Status = EFI_OUT_OF_RESOURCES;
  SW_THUNK_CONTEXT             *Thunk = NULL;
  UINTN                        Value;

  if ((DispatchFunction == NULL) || (RegisterContext == NULL) || (DispatchHandle == NULL) || (mFrameworkSw == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  // MAX_UINTN asks the bridge to choose a value. It probes upward from 1 and takes the first one
  // the Framework dispatcher accepts; with a maximum of 0xFF the candidates are 1 to 0xFE.
  if (RegisterContext->SwSmiInputValue == MAX_UINTN) {
    for (Value = 1; Value < mSwDispatch2.MaximumSwiValue; Value++) {
      Context.SwSmiInputValue = Value;
      Status = mFrameworkSw->Register (mFrameworkSw, SwSmiThunk, &Context, DispatchHandle);
      if (!EFI_ERROR (Status)) {
        break;
      }
    }
    // Reaching the maximum means that no candidate was accepted, since a success leaves the loop
    // early. With a maximum of 0xFF, Value is 0xFF here after 0xFE has been refused.
    if (Value >= mSwDispatch2.MaximumSwiValue) {
      return EFI_OUT_OF_RESOURCES;
    }
    // The chosen value goes back to the caller, who must write it to the trigger port to raise
    // this SMI.
    RegisterContext->SwSmiInputValue = Value;
  } else {
    Context.SwSmiInputValue = RegisterContext->SwSmiInputValue;
    Status = mFrameworkSw->Register (mFrameworkSw, SwSmiThunk, &Context, DispatchHandle);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  // Without a record the thunk could not find the handler, so a failed allocation also takes back
  // the Framework registration made above.
  if (EFI_ERROR (gSmst->SmmAllocatePool (EfiRuntimeServicesData, sizeof (SW_THUNK_CONTEXT), (VOID **)&Thunk)) || (Thunk == NULL)) {
    mFrameworkSw->UnRegister (mFrameworkSw, *DispatchHandle);
    return EFI_OUT_OF_RESOURCES;
  }
  Thunk->DispatchHandle   = *DispatchHandle;
  // In both branches RegisterContext now holds the value really registered, never MAX_UINTN, so
  // the thunk can match on it.
  Thunk->SwSmiInputValue  = RegisterContext->SwSmiInputValue;
  Thunk->DispatchFunction = DispatchFunction;
  InsertTailList (&mSwThunkList, &Thunk->Link);
  return Status;
}

// Undoes SwRegister in two steps: first the Framework registration, then the record with the same
// handle.
static EFI_STATUS
EFIAPI
SwUnRegister (
  IN CONST EFI_SMM_SW_DISPATCH2_PROTOCOL  *This,
  IN       EFI_HANDLE                     DispatchHandle
  )
{
  EFI_STATUS  Status;
  LIST_ENTRY  *Link;

  if (mFrameworkSw == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Status = mFrameworkSw->UnRegister (mFrameworkSw, DispatchHandle);
  // If the dispatcher refuses, the record stays, because the thunk can still be called for this
  // registration.
  if (EFI_ERROR (Status)) {
    return Status;
  }
  for (Link = GetFirstNode (&mSwThunkList); !IsNull (&mSwThunkList, Link); Link = GetNextNode (&mSwThunkList, Link)) {
    SW_THUNK_CONTEXT  *Thunk = BASE_CR (Link, SW_THUNK_CONTEXT, Link);
    if (Thunk->DispatchHandle == DispatchHandle) {
      // The record is unlinked before it is freed, and the loop ends at once because stepping on
      // would read the freed Link.
      RemoveEntryList (Link);
      gSmst->SmmFreePool (Thunk);
      break;
    }
  }
  return Status;
}

// Runs for every software SMI registered through the bridge. It finds the record, builds the PI
// software context from the ports and the CPU save state, and calls the PI handler.
VOID
EFIAPI
SwSmiThunk (
  IN EFI_HANDLE                   DispatchHandle,
  IN EFI_SMM_SW_DISPATCH_CONTEXT  *DispatchContext
  )
{
  LIST_ENTRY                   *Link;
  SW_THUNK_CONTEXT             *Found = NULL;
  EFI_SMM_SW_CONTEXT           SwContext;
  EFI_SMM_SW_REGISTER_CONTEXT  RegisterContext;
  EFI_SMM_SAVE_STATE_IO_INFO   IoInfo;
  UINTN                        Index;
  UINTN                        Size;

  if (DispatchContext == NULL) {
    return;
  }
  for (Link = GetFirstNode (&mSwThunkList); !IsNull (&mSwThunkList, Link); Link = GetNextNode (&mSwThunkList, Link)) {
    SW_THUNK_CONTEXT  *Thunk = BASE_CR (Link, SW_THUNK_CONTEXT, Link);
    // The record is matched by input value, not by handle; the first match in registration order
    // wins.
    if (Thunk->SwSmiInputValue == DispatchContext->SwSmiInputValue) {
      Found = Thunk;
      break;
    }
  }
  if (Found == NULL) {
    return;
  }

  ZeroMem (&SwContext, sizeof (SwContext));
  // The command and data bytes are read back from the ports, as the Framework context is used here
  // only for its input value.
  SwContext.CommandPort = IoRead8 (mTriggerPort);
  SwContext.DataPort    = IoRead8 (mDataPort);
  // Looks for the processor whose write raised the SMI: the first one whose saved I/O information
  // names the trigger port. A processor whose save state cannot be read is skipped.
  for (Index = 0; (mSmmCpu != NULL) && (Index < gSmst->NumberOfCpus); Index++) {
    ZeroMem (&IoInfo, sizeof (IoInfo));
    if (!EFI_ERROR (mSmmCpu->ReadSaveState (mSmmCpu, sizeof (IoInfo), EFI_SMM_SAVE_STATE_REGISTER_IO, Index, &IoInfo)) &&
        (IoInfo.IoPort == mTriggerPort))
    {
      SwContext.SwSmiCpuIndex = Index;
      break;
    }
  }
  RegisterContext.SwSmiInputValue = Found->SwSmiInputValue;
  Size                            = sizeof (SwContext);
  // Size is passed by address as the length of SwContext in bytes. Both contexts live on this
  // stack frame, so a handler must not keep pointers to them.
  Found->DispatchFunction (DispatchHandle, &RegisterContext, &SwContext, &Size);
}

EFI_STATUS
EFIAPI
SwSmiDispatchBridgeEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS                Status;
  EFI_SMM_CONTROL_PROTOCOL  *Control = NULL;
  EFI_SMM_CONTROL_REGISTER  Registers;
  EFI_HANDLE                Handle   = NULL;

  if (gSmst == NULL) {
    return EFI_UNSUPPORTED;
  }
  InitializeListHead (&mSwThunkList);
  Status = gBS->LocateProtocol (&gEfiSmmSwDispatchProtocolGuid, NULL, (VOID **)&mFrameworkSw);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // The limit comes from the Framework dispatcher and bounds the automatic choice in SwRegister.
  // If it were left at 0, that search would end before its first try.
  mSwDispatch2.MaximumSwiValue = mFrameworkSw->MaximumSwiValue;
  if (mSwDispatch2.MaximumSwiValue == 0) {
    DEBUG ((DEBUG_INFO, "BUGBUG: MaximumSwiValue is 0, work-around to make it 0xFF\n"));
    mSwDispatch2.MaximumSwiValue = 0xFF;
  }
  Status = gBS->LocateProtocol (&gEfiSmmControlProtocolGuid, NULL, (VOID **)&Control);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  ZeroMem (&Registers, sizeof (Registers));
  Status = Control->GetRegisterInfo (Control, &Registers);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // Ports and CPU protocol are set before the install at the end, since a driver may register as
  // soon as the protocol is visible.
  mTriggerPort = Registers.SmiTriggerRegister;
  mDataPort    = Registers.SmiDataRegister;
  Status = gSmst->SmmLocateProtocol (&gEfiSmmCpuProtocolGuid, NULL, (VOID **)&mSmmCpu);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // Goes into the SMM protocol database, unlike the boot services lookups above; the NULL handle
  // asks for a new one.
  return gSmst->SmmInstallProtocolInterface (&Handle, &gEfiSmmSwDispatch2ProtocolGuid, EFI_NATIVE_INTERFACE, &mSwDispatch2);
}
