/** @file
  ME firmware status registers of HECI-1 through PCI configuration space.

  Chipset init may hide HECI-1 (function-disable-2 bit 1 in the root complex
  block); a hidden function answers all-ones. The hide bit is cleared only
  for the one read and the register is written back as it was on every path,
  so the read never leaves the function visible (or hidden) by accident.
**/
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/PciLib.h>
#include <Library/SpsMeChipsetLib.h>

namespace {

UINT32
ReadHeci1Register (
  IN UINT16  Register
  )
{
  UINTN   Fd2      = (PciRead32 (PCI_LIB_ADDRESS (0, 31, 0, R_SPS_ME_LPC_RCBA)) & B_SPS_ME_LPC_RCBA_BASE) + R_SPS_ME_RCBA_FD2;
  UINT16  Disabled = MmioRead16 (Fd2);

  if ((Disabled & B_SPS_ME_RCBA_FD2_HECI1) != 0) {
    MmioWrite16 (Fd2, (UINT16)(Disabled & ~B_SPS_ME_RCBA_FD2_HECI1));
  }
  UINT32  Value = PciRead32 (PCI_LIB_ADDRESS (SPS_ME_HECI1_BUS, SPS_ME_HECI1_DEVICE, SPS_ME_HECI1_FUNCTION, Register));
  MmioWrite16 (Fd2, Disabled);
  return Value;
}

///
/// One ME firmware status register into *Status, printed with its number.
///
EFI_STATUS
ReadFwStatus (
  IN  UINT16  Register,
  IN  UINT32  Number,
  OUT UINT32  *Status
  )
{
  if (Status == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  *Status = ReadHeci1Register (Register);
  DEBUG ((DEBUG_INFO, "[SPS ME CHIPSET LIB] INFO: ME Firmware Status #%d: 0x%08x\n", Number, *Status));
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS
EFIAPI
SpsMeChipsetReadFwStatus1 (
  OUT UINT32  *Status
  )
{
  return ReadFwStatus (R_SPS_ME_HECI_FWSTS1, 1, Status);
}

EFI_STATUS
EFIAPI
SpsMeChipsetReadFwStatus2 (
  OUT UINT32  *Status
  )
{
  return ReadFwStatus (R_SPS_ME_HECI_FWSTS2, 2, Status);
}
