/** @file
  Primary BIOS integrity check.

  Early in PEI, before memory is initialised, the check hashes (SHA-256)
  every firmware-volume, version-table and microcode region that the flash
  device map lists and compares each result with the digest in the map
  entry. This is what keeps an interrupted flash update from running a
  damaged BIOS: on a mismatch, or when no usable map is found, the board
  tells the chassis FPGA (bit 4 of the BIOS status register, which also puts
  the server ME into recovery), has the FPGA select the other (golden) chip
  at the next reset (bit 2) and resets.

  The map is flash contents and is read as such (FlashMapCheck.cpp): a map
  that breaks its format rules is an integrity failure, never a pass.

  When the check fails while the board already runs from the golden chip,
  both chips are damaged: switching back would only fail again and reset for
  ever, so the board reports the failure to the FPGA and halts with a POST
  code instead.

  The check runs when the platform installs gIntegrityCheckTriggerPpiGuid.
**/
#include <PiPei.h>
#include <Guid/DebugMask.h>
#include <Ppi/IntegrityCheckTrigger.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/PlatformFpgaLib.h>
#include <Library/SpsMeLib.h>
#include <Library/TimerLib.h>

#include "PrimaryBiosVerifyPei.h"

namespace {

CONST EFI_PEI_NOTIFY_DESCRIPTOR  mIntegrityCheckNotify = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gIntegrityCheckTriggerPpiGuid,
  IntegrityCheckNotify
};

} // namespace

EFI_STATUS
EFIAPI
IntegrityCheckNotify (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *NotifyDescriptor,
  IN VOID                       *Ppi
  )
{
  (VOID)PeiServices;
  (VOID)NotifyDescriptor;
  (VOID)Ppi;

  DEBUG ((DEBUG_MASK_POST_MESSAGE, "\nChecking Primary BIOS code integrity..."));
  EFI_STATUS  Status = VerifyPrimaryBiosRegions ();
  if (!EFI_ERROR (Status)) {
    DEBUG ((DEBUG_MASK_POST_MESSAGE, "Passed!\n"));
    return EFI_SUCCESS;
  }

  DEBUG ((DEBUG_MASK_POST_MESSAGE, "\nPrimary BIOS failed code integrity check!!! Reset to Golden BIOS...\n"));
  UINT8  BiosStatus = PlatformFpgaRead8 (FPGA_REG_BIOS_STATUS);
  PlatformFpgaWrite8 (FPGA_REG_BIOS_STATUS, (UINT8)((BiosStatus & FPGA_BIOS_STATUS_WRITE_MASK) | FPGA_BIOS_STATUS_INTEGRITY_FAIL));
  if ((BiosStatus & FPGA_BIOS_STATUS_FLASH_B) != 0) {
    //
    // Already on the golden chip: both chips failed. Switching back would
    // boot the chip that failed first and loop between the two for ever.
    //
    DEBUG ((DEBUG_MASK_POST_MESSAGE, "\nGolden BIOS failed code integrity check too! System halted.\n"));
    IoWrite8 (PRIMARY_BIOS_POST_CODE_PORT, PRIMARY_BIOS_GOLDEN_FAILED_POST_CODE);
    CpuDeadLoop ();
    return Status;
  }
  MicroSecondDelay (PRIMARY_BIOS_ME_WAIT_US);

  UINT32  FwStatus = 0;
  if (EFI_ERROR (SpsMeGetFirmwareStatus (&FwStatus)) || (SPS_ME_FWSTS1_CURRENT_STATE (FwStatus) != SPS_ME_STATE_RECOVERY)) {
    DEBUG ((DEBUG_MASK_POST_MESSAGE, "\nForcing ME into recovery mode failed!  Current mode:(0x%x)\n", SPS_ME_FWSTS1_CURRENT_STATE (FwStatus)));
  }

  BiosStatus = PlatformFpgaRead8 (FPGA_REG_BIOS_STATUS);
  PlatformFpgaWrite8 (FPGA_REG_BIOS_STATUS, (UINT8)((BiosStatus & FPGA_BIOS_STATUS_WRITE_MASK) ^ FPGA_BIOS_STATUS_FLASH_TOGGLE));
  MicroSecondDelay (PRIMARY_BIOS_SWITCH_WAIT_US);

  IoWrite8 (PRIMARY_BIOS_RESET_PORT, PRIMARY_BIOS_FULL_RESET);
  return Status;
}

EFI_STATUS
EFIAPI
PrimaryBiosVerifyPeiEntryPoint (
  IN EFI_PEI_FILE_HANDLE     FileHandle,
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  (VOID)FileHandle;
  return (*PeiServices)->NotifyPpi (PeiServices, &mIntegrityCheckNotify);
}
