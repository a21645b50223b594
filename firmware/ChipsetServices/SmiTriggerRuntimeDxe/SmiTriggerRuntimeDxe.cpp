/** @file
  SMM control on the PCH for the whole life of the platform.

  EFI_SMM_CONTROL2_PROTOCOL: Trigger raises a software SMI by writing the
  command byte to the APM control port 0xB2, Clear acknowledges one. The
  operating system keeps calling it after ExitBootServices, so the two
  members are converted at the virtual-address change; PMBASE is an I/O
  port number and is read once at load.

  At load the driver puts the PM SMI and GPE registers into a known state;
  while the platform is not yet in ACPI mode (SCI_EN clear) it also clears
  the PM1 and GPE0 status and enables of the fitted PCH series.
**/
#include <PiDxe.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/PciLib.h>
#include <Library/PchPlatformLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "SmiTriggerRuntimeDxe.h"

SMM_CONTROL_PRIVATE_DATA  mSmmControl;
UINT16                    mAcpiBaseAddr;

namespace {

#define LPC_ADDRESS(Register)  PCI_LIB_ADDRESS (PCH_LPC_BUS, PCH_LPC_DEVICE, PCH_LPC_FUNCTION, (Register))

EFI_EVENT  mVirtualAddressChangeEvent;

/**
  Acknowledges the SMI: PM1_STS bit 11, APM_STS, and sets EOS so the next
  SMI can be taken.
**/
VOID
ClearSmi (
  VOID
  )
{
  IoWrite16 (mAcpiBaseAddr + R_PCH_ACPI_PM1_STS, PM1_STS_CLEAR_ON_SMI);
  IoWrite32 (mAcpiBaseAddr + R_PCH_SMI_STS, B_PCH_SMI_STS_APM);
  IoOr32 (mAcpiBaseAddr + R_PCH_SMI_EN, B_PCH_SMI_EN_EOS);
}

EFI_STATUS
EFIAPI
Activate (
  IN CONST EFI_SMM_CONTROL2_PROTOCOL  *This,
  IN OUT UINT8                        *CommandPort       OPTIONAL,
  IN OUT UINT8                        *DataPort          OPTIONAL,
  IN BOOLEAN                          Periodic           OPTIONAL,
  IN UINTN                            ActivationInterval OPTIONAL
  )
{
  UINT8  Command;

  (VOID)This;
  (VOID)ActivationInterval;
  if (Periodic) {
    DEBUG ((DEBUG_WARN, "Invalid parameter\n"));
    return EFI_INVALID_PARAMETER;
  }
  if (CommandPort == NULL) {
    Command = 0xFF;
  } else {
    if (DataPort == NULL || *DataPort != 1) {
      return EFI_INVALID_PARAMETER;
    }
    Command = *CommandPort;
  }

  ClearSmi ();
  IoOr32 (mAcpiBaseAddr + R_PCH_SMI_EN, B_PCH_SMI_EN_GBL_SMI | B_PCH_SMI_EN_APMC);
  IoWrite8 (R_PCH_APM_CNT, Command);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
Deactivate (
  IN CONST EFI_SMM_CONTROL2_PROTOCOL  *This,
  IN BOOLEAN                          Periodic OPTIONAL
  )
{
  (VOID)This;
  if (Periodic) {
    return EFI_INVALID_PARAMETER;
  }
  ClearSmi ();
  return EFI_SUCCESS;
}

/**
  Second series: the alternate-GPI SMI enable and status live in the GPIO
  block. Nothing is written while the GPIO block is not decoded.
**/
VOID
ClearSeries2AltGpiSmi (
  VOID
  )
{
  UINT16  GpioBase;

  if ((PciRead8 (LPC_ADDRESS (R_PCH_LPC_GPIO_CNT)) & B_PCH_LPC_GPIO_CNT_EN) == 0) {
    return;
  }
  GpioBase = PciRead16 (LPC_ADDRESS (R_PCH_LPC_GPIO_BASE)) & B_PCH_LPC_GPIO_BASE_BAR;
  if (GpioBase == 0) {
    return;
  }
  IoWrite32 (GpioBase + R_PCH_GPIO_ALT_GPI_SMI_EN, 0);
  IoWrite32 (GpioBase + R_PCH_GPIO_ALT_GPI_SMI_STS, 0x0000FFFF);
}

VOID
InitializePmRegisters (
  VOID
  )
{
  PCH_SERIES  Series = QueryPchSeries ();

  if ((IoRead16 (mAcpiBaseAddr + R_PCH_ACPI_PM1_CNT) & B_PCH_ACPI_PM1_CNT_SCI_EN) == 0) {
    //
    // Not in ACPI mode yet: nothing of the OS's is pending in PM1 or GPE0.
    //
    IoWrite16 (mAcpiBaseAddr + R_PCH_ACPI_PM1_STS, 0xFFFF);
    IoWrite16 (mAcpiBaseAddr + R_PCH_ACPI_PM1_EN, 0);
    IoWrite16 (mAcpiBaseAddr + R_PCH_ACPI_PM1_CNT, 0);
    if (Series == PchSeries1) {
      IoWrite32 (mAcpiBaseAddr + R_PCH_ACPI_GPE0_STS_1, 0xFFFFFFFF);
      IoWrite32 (mAcpiBaseAddr + R_PCH_ACPI_GPE0_EN_1, 0);
      IoOr32 (mAcpiBaseAddr + R_PCH_ACPI_GPE0_STS_1_HIGH, 0x1F);
      IoAnd32 (mAcpiBaseAddr + R_PCH_ACPI_GPE0_EN_1_HIGH, (UINT32)~0x1FU);
    } else if (Series == PchSeries2) {
      IoWrite32 (mAcpiBaseAddr + R_PCH_ACPI_GPE0_STS_2, 0xFFFBFFFF);
      IoWrite32 (mAcpiBaseAddr + R_PCH_ACPI_GPE0_EN_2, 0x40000);
    }
  }

  if (Series == PchSeries1) {
    IoWrite16 (mAcpiBaseAddr + R_PCH_ALT_GP_SMI_EN, 0);
    IoWrite16 (mAcpiBaseAddr + R_PCH_ALT_GP_SMI_STS, 0xFFFF);
  } else if (Series == PchSeries2) {
    ClearSeries2AltGpiSmi ();
  }

  IoWrite16 (mAcpiBaseAddr + R_PCH_DEVACT_STS, 0xFFFF);
  IoWrite32 (mAcpiBaseAddr + R_PCH_SMI_STS, 0xFFFFFFFF);
  IoWrite32 (mAcpiBaseAddr + R_PCH_SMI_EN,
             (IoRead32 (mAcpiBaseAddr + R_PCH_SMI_EN) & B_PCH_SMI_EN_KEEP) | B_PCH_SMI_EN_GBL_SMI | B_PCH_SMI_EN_APMC);
}

VOID
EFIAPI
SmmControlVirtualAddressChange (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  (VOID)Event;
  (VOID)Context;
  gRT->ConvertPointer (0, (VOID **)&mSmmControl.SmmControl.Trigger);
  gRT->ConvertPointer (0, (VOID **)&mSmmControl.SmmControl.Clear);
}

}  // namespace

EFI_STATUS
EFIAPI
SmmControlDriverEntryInit (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;

  (VOID)SystemTable;
  if (!QueryPchSupported ()) {
    DEBUG ((DEBUG_ERROR, "SMM Control Protocol not supported due to no proper PCH LPC found!\n"));
  }
  DEBUG ((DEBUG_INFO, "SmmControlDriverEntryInit() Start\n"));

  mAcpiBaseAddr = PciRead16 (LPC_ADDRESS (R_PCH_LPC_ACPI_BASE)) & 0xFFFC;
  if (mAcpiBaseAddr != 0) {
    mSmmControl.Signature                       = SMM_CONTROL_PRIVATE_DATA_SIGNATURE;
    mSmmControl.Handle                          = ImageHandle;
    mSmmControl.SmmControl.Trigger              = Activate;
    mSmmControl.SmmControl.Clear                = Deactivate;
    mSmmControl.SmmControl.MinimumTriggerPeriod = 0;
    Status = gBS->InstallProtocolInterface (&mSmmControl.Handle, &gEfiSmmControl2ProtocolGuid, EFI_NATIVE_INTERFACE,
                    &mSmmControl.SmmControl);
    if (EFI_ERROR (Status)) {
      DEBUG ((DEBUG_ERROR, "SMM Control Protocol not installed (%r)\n", Status));
    }
    InitializePmRegisters ();
  }

  Status = gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SmmControlVirtualAddressChange, NULL,
                  &gEfiEventVirtualAddressChangeGuid, &mVirtualAddressChangeEvent);
  ASSERT_EFI_ERROR (Status);

  DEBUG ((DEBUG_INFO, "SmmControlDriverEntryInit() End\n"));
  return Status;
}
