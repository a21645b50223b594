// Sample DXE driver: on the first boot it leaves marks in a variable, in CMOS
// and in a chassis FPGA register, then resets the board through port 0xCF9.
// On the boot after, it finds its variable and counts the boot instead.
#include <Uefi.h>

#include "SampleHelpers.h"
#include "SampleModules.h"

static EFI_GUID mVendor = SAMPLE_VARIABLE_GUID;

EFI_STATUS EFIAPI CoresSampleResetDxeEntry (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  (void)ImageHandle;
  EFI_RUNTIME_SERVICES  *Rt = SystemTable->RuntimeServices;
  UINT32  Boots = 0;
  UINTN   Size = sizeof (Boots);
  EFI_STATUS Status = Rt->GetVariable ((CHAR16 *)u"SampleBoots", &mVendor, NULL, &Size, &Boots);
  Boots = EFI_ERROR (Status) ? 1 : Boots + 1;
  Status = Rt->SetVariable ((CHAR16 *)u"SampleBoots", &mVendor,
             EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof (Boots), &Boots);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  if (Boots > 1) {
    return EFI_SUCCESS;
  }
  // A volatile variable that must not survive the reset.
  UINT8  Scratch = 1;
  Rt->SetVariable ((CHAR16 *)u"SampleScratch", &mVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof (Scratch), &Scratch);
  // CMOS byte 0x40 of the standard bank.
  IoWrite8 (0x70, 0x40);
  IoWrite8 (0x71, 0xA5);
  // Open the FPGA window (LPC generic memory range) and write a register.
  MmioWrite32 (0x80000000u + (31u << 15) + 0x98, 0xFC800001u);
  MmioWrite8 (0xFC800000u + 0x20A, 0x3C);
  // Full reset.
  IoWrite8 (0xCF9, 0x0E);
  return EFI_DEVICE_ERROR;  // not reached
}
