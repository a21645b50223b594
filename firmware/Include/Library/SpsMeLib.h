/** @file
  The server ME's firmware status as the BIOS tests it: bits 3:0 the current
  state (2 recovery, 5 normal operation). One build serves PEI and DXE.
**/
#ifndef FIRMWARE_LIBRARY_SPS_ME_LIB_H_
#define FIRMWARE_LIBRARY_SPS_ME_LIB_H_

#include <Library/SpsMeChipsetLib.h>

/// *Status := ME firmware status 1; with bit 1 set the recovery cause from
/// status 2 is printed too. EFI_INVALID_PARAMETER for NULL.
EFI_STATUS EFIAPI SpsMeGetFirmwareStatus (OUT UINT32 *Status);

#endif // FIRMWARE_LIBRARY_SPS_ME_LIB_H_
