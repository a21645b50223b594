/** @file
  Byte accessors of the chassis FPGA window. They keep no state and cannot
  fail; the window must have been opened first.
**/
#ifndef FIRMWARE_PLATFORM_FPGA_LIB_H_
#define FIRMWARE_PLATFORM_FPGA_LIB_H_

#include <FpgaRegisters.h>

/// One uncached byte read at FPGA_WINDOW_BASE + Register.
UINT8 EFIAPI PlatformFpgaRead8 (IN UINT16 Register);

/// One uncached byte write at FPGA_WINDOW_BASE + Register; returns Value.
UINT8 EFIAPI PlatformFpgaWrite8 (IN UINT16 Register, IN UINT8 Value);

/// Buffer[0] := console options, Buffer[1] := platform options; NULL does nothing.
VOID EFIAPI PlatformFpgaGetOptionBytes (OUT UINT8 *Buffer);

/// Sets BIOS_BOOTED_OK unless it is set already, writing a latched bit 5 as 0.
VOID EFIAPI SetBiosBootedOk (VOID);

/// Copies slot-resource entry Index into Buffer[0..7], Index into Buffer[8].
/// Index 128 or above, or a NULL Buffer, does nothing.
VOID EFIAPI PlatformFpgaGetSlotResource (IN UINT8 Index, OUT UINT8 *Buffer);

#endif // FIRMWARE_PLATFORM_FPGA_LIB_H_
