/** @file
  The server ME's firmware status: status 1, and in recovery the cause from
  status 2.
**/
#include <Library/DebugLib.h>
#include <Library/SpsMeLib.h>

// Returns firmware status 1, writing *Status only after that read succeeds; status 2 serves the
// recovery message alone, so its failure is ignored.
EFI_STATUS
EFIAPI
SpsMeGetFirmwareStatus (
  OUT UINT32  *Status
  )
{
  if (Status == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32      Status1 = 0;
  EFI_STATUS  Result  = SpsMeChipsetReadFwStatus1 (&Status1);
  if (EFI_ERROR (Result)) {
    return Result;
  }
  if ((Status1 & SPS_ME_FWSTS1_RECOVERY_MODE) != 0) {
    UINT32  Status2 = 0;
    if (!EFI_ERROR (SpsMeChipsetReadFwStatus2 (&Status2))) {
      // The cause is bits 3:1: a Status2 of 0x0A prints 5.
      DEBUG ((DEBUG_INFO, "[SPS ME LIB] INFO: ME in Recovery mode. (Cause : %x)\n", (Status2 >> 1) & 7));
    }
  }
  *Status = Status1;
  DEBUG ((DEBUG_INFO, "[SPS ME LIB] INFO: ME Firmware Status : %x\n", Status1));
  return EFI_SUCCESS;
}
