/** @file
  Byte accessors of the chassis FPGA window, built into every module that
  touches the FPGA (PEI as 32-bit code, DXE and SMM as 64-bit code).
**/
#include <Library/IoLib.h>
#include <Library/PlatformFpgaLib.h>

UINT8
EFIAPI
PlatformFpgaRead8 (
  IN UINT16  Register
  )
{
  return MmioRead8 ((UINTN)FPGA_WINDOW_BASE + (UINT16)Register);
}

UINT8
EFIAPI
PlatformFpgaWrite8 (
  IN UINT16  Register,
  IN UINT8   Value
  )
{
  MmioWrite8 ((UINTN)FPGA_WINDOW_BASE + (UINT16)Register, Value);
  return Value;
}

VOID
EFIAPI
PlatformFpgaGetOptionBytes (
  OUT UINT8  *Buffer
  )
{
  if (Buffer == NULL) {
    return;
  }

  Buffer[0] = PlatformFpgaRead8 (FPGA_REG_CONSOLE_OPTIONS);
  Buffer[1] = PlatformFpgaRead8 (FPGA_REG_PLATFORM_OPTIONS);
}

VOID
EFIAPI
SetBiosBootedOk (
  VOID
  )
{
  UINT8  Status = PlatformFpgaRead8 (FPGA_REG_BIOS_STATUS);

  if ((Status & BIOS_BOOTED_OK) != 0) {
    return;
  }

  //
  // Not the acknowledge: a latched bit 5 must not be written back as 1.
  //
  PlatformFpgaWrite8 (FPGA_REG_BIOS_STATUS, (UINT8)((Status & FPGA_BIOS_STATUS_WRITE_MASK) | BIOS_BOOTED_OK));
}

VOID
EFIAPI
PlatformFpgaGetSlotResource (
  IN UINT8   Index,
  OUT UINT8  *Buffer
  )
{
  if ((Buffer == NULL) || ((Index & 0x80) != 0)) {
    return;
  }

  UINT16  Base = (UINT16)(FPGA_REG_SLOT_RESOURCES + 8 * (UINT16)Index);
  for (UINT16 Byte = 0; Byte < sizeof (FPGA_SLOT_RESOURCE); Byte++) {
    Buffer[Byte] = PlatformFpgaRead8 ((UINT16)(Base + Byte));
  }

  Buffer[8] = Index;
}
