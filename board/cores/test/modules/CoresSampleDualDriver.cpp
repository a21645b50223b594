// Sample driver loaded twice, as a DXE instance and as an SMM instance. It
// asks the SMM base protocol where it runs and publishes its own module
// global in the matching protocol database.
#include <PiSmm.h>
#include <Protocol/SmmBase2.h>

#include "SampleHelpers.h"
#include "SampleModules.h"

static EFI_GUID mSmmBase2Guid = EFI_SMM_BASE2_PROTOCOL_GUID;
static EFI_GUID mDualGuid = SAMPLE_DUAL_PROTOCOL_GUID;
static UINT32 mCounter;
static SAMPLE_DUAL_PROTOCOL mDual;

EFI_STATUS EFIAPI CoresSampleDualDriverEntry (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  EFI_SMM_BASE2_PROTOCOL  *SmmBase = NULL;
  BOOLEAN                 InSmm = FALSE;
  EFI_STATUS Status = SystemTable->BootServices->LocateProtocol (&mSmmBase2Guid, NULL, (VOID **)&SmmBase);
  if (!EFI_ERROR (Status)) {
    SmmBase->InSmm (SmmBase, &InSmm);
  }
  mCounter++;
  mDual.InSmm = InSmm;
  mDual.Counter = &mCounter;
  mDual.CounterAtEntry = mCounter;
  if (!InSmm) {
    return SystemTable->BootServices->InstallProtocolInterface (&ImageHandle, &mDualGuid, EFI_NATIVE_INTERFACE, &mDual);
  }
  EFI_SMM_SYSTEM_TABLE2  *Smst = NULL;
  Status = SmmBase->GetSmstLocation (SmmBase, &Smst);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  EFI_HANDLE  Handle = NULL;
  return Smst->SmmInstallProtocolInterface (&Handle, &mDualGuid, EFI_NATIVE_INTERFACE, &mDual);
}
