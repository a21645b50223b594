/** @file
  Prepares the SPI access library for OS time and SMM: the ExitBootServices
  flag, the runtime attribute of the RCBA window, and the PFAT service in SMM.
**/
#include <PiDxe.h>
#include <PiSmm.h>
#include <Protocol/PfatProtocol.h>
#include <Protocol/SmmBase2.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PciLib.h>
#include <Library/SpiAccessLib.h>
#include <Library/UefiBootServicesTableLib.h>

extern "C" {
/// The PFAT service when it is in use (SMM only); NULL otherwise.
PFAT_PROTOCOL  *mPfatProtocol = NULL;
}

/// PFAT on: a fixed setting of the module, off in the shipped builds.
BOOLEAN  gSpiPfatEnable = FALSE;

namespace {

BOOLEAN                mSpiAtRuntime = FALSE;
EFI_EVENT              mSpiExitBootServicesEvent = NULL;
EFI_SMM_SYSTEM_TABLE2  *mSpiSmst = NULL;
VOID                   *mPfatRegistration = NULL;

VOID
EFIAPI
SpiExitBootServicesNotify (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  // Goes from FALSE to TRUE once; only another run of DxeSpiAccessInit clears it.
  mSpiAtRuntime = TRUE;
}

EFI_STATUS
EFIAPI
SpiPfatNotify (
  IN CONST EFI_GUID  *Protocol,
  IN VOID            *Interface,
  IN EFI_HANDLE      Handle
  )
{
  if (mSpiSmst != NULL) {
    // Looks the service up again through the SMM table instead of using the Interface argument, so
    // mPfatProtocol is filled the same way as in DxeSpiAccessInit.
    mSpiSmst->SmmLocateProtocol (&gPfatProtocolGuid, NULL, (VOID **)&mPfatProtocol);
  }
  return EFI_SUCCESS;
}

}  // namespace

BOOLEAN
EFIAPI
SpiAccessAtRuntime (
  VOID
  )
{
  // Stays FALSE in an image initialized in SMM, even after ExitBootServices, because the event
  // that sets it is created only outside SMM.
  return mSpiAtRuntime;
}

BOOLEAN
EFIAPI
IsInSmm (
  VOID
  )
{
  EFI_SMM_BASE2_PROTOCOL  *SmmBase2 = NULL;
  BOOLEAN                 InSmram   = FALSE;

  // Needs boot services, so it is meant for boot time. Without the SMM base protocol the answer is
  // FALSE.
  if ((gBS == NULL) || EFI_ERROR (gBS->LocateProtocol (&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&SmmBase2))) {
    return FALSE;
  }
  SmmBase2->InSmm (SmmBase2, &InSmram);
  return InSmram;
}

EFI_STATUS
EFIAPI
DxeSpiAccessInit (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_BOOT_SERVICES  *Bs     = SystemTable->BootServices;
  BOOLEAN            InSmram = IsInSmm ();
  EFI_STATUS         Status  = EFI_SUCCESS;

  mSpiAtRuntime = FALSE;
  mSpiExitBootServicesEvent = NULL;
  mSpiSmst = NULL;
  mPfatProtocol = NULL;
  if (!InSmram) {
    Bs->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SpiExitBootServicesNotify, NULL,
                       &gEfiEventExitBootServicesGuid, &mSpiExitBootServicesEvent);
  }

  //
  // The RCBA window stays reachable after the virtual-address change.
  //
  EFI_DXE_SERVICES  *Ds = NULL;
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    if (CompareGuid (&SystemTable->ConfigurationTable[Index].VendorGuid, &gEfiDxeServicesTableGuid)) {
      Ds = (EFI_DXE_SERVICES *)SystemTable->ConfigurationTable[Index].VendorTable;
    }
  }
  if ((Ds != NULL) && (Ds->SetMemorySpaceAttributes != NULL) && (Ds->GetMemorySpaceDescriptor != NULL)) {
    // Bit 0 of the register is not part of the base address and is masked off: a value of
    // 0xFED1C001 gives the base 0xFED1C000.
    UINT64                           Rcba = PciRead32 (PCI_LIB_ADDRESS (PCH_LPC_BUS, PCH_LPC_DEVICE, PCH_LPC_FUNCTION, R_PCH_LPC_RCBA)) & ~(UINT64)BIT0;
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR  Descriptor;
    // The current attributes are read first because setting attributes replaces the whole set; the
    // runtime bit is added to them.
    if (!EFI_ERROR (Ds->GetMemorySpaceDescriptor (Rcba, &Descriptor))) {
      // Only this call can make the function return an error. If the DXE services table or the
      // descriptor is not available, the step is skipped and the status stays EFI_SUCCESS.
      Status = Ds->SetMemorySpaceAttributes (Rcba, PCH_RCBA_SIZE, Descriptor.Attributes | EFI_MEMORY_RUNTIME);
    }
  }

  if (gSpiPfatEnable && InSmram) {
    EFI_SMM_BASE2_PROTOCOL  *SmmBase2 = NULL;
    if (!EFI_ERROR (Bs->LocateProtocol (&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&SmmBase2))) {
      SmmBase2->GetSmstLocation (SmmBase2, &mSpiSmst);
    }
    // When the PFAT service is not installed yet, a notification is registered and SpiPfatNotify
    // fills mPfatProtocol later; until then the pointer stays NULL.
    if ((mSpiSmst != NULL) && EFI_ERROR (mSpiSmst->SmmLocateProtocol (&gPfatProtocolGuid, NULL, (VOID **)&mPfatProtocol))) {
      mPfatProtocol = NULL;
      mSpiSmst->SmmRegisterProtocolNotify (&gPfatProtocolGuid, SpiPfatNotify, &mPfatRegistration);
    }
  }
  return Status;
}

VOID
EFIAPI
DxeSpiAccessFini (
  VOID
  )
{
  // Does nothing in SMM, where no event was created. Clearing the handle makes a second call
  // harmless.
  if (mSpiExitBootServicesEvent != NULL) {
    gBS->CloseEvent (mSpiExitBootServicesEvent);
    mSpiExitBootServicesEvent = NULL;
  }
}
