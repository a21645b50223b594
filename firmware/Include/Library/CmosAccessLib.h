/** @file
  Byte access to the real-time-clock CMOS.

  Standard bank (ports 0x70/0x71): the NMI-disable bit 7 of port 0x70 is kept
  as it is, so only indices below 0x80 exist; an index with bit 7 set would
  change the NMI setting and is refused (reads answer 0xFF, writes do
  nothing, the Ex forms answer EFI_INVALID_PARAMETER). Upper bank (ports
  0x72/0x73): all eight index bits. Every access runs with interrupts off and
  restores the caller's interrupt state.
**/
#ifndef FIRMWARE_CMOS_ACCESS_LIB_H_
#define FIRMWARE_CMOS_ACCESS_LIB_H_

#include <CmosMap.h>

/// Value a refused standard-bank read answers (what an idle bus reads).
#define CMOS_REFUSED_READ_VALUE  0xFF

UINT8      EFIAPI CmosRead8 (IN UINT8 Index);
VOID       EFIAPI CmosWrite8 (IN UINT8 Index, IN UINT8 Value);
UINT8      EFIAPI CmosReadByte (IN UINT8 Index);
VOID       EFIAPI CmosWriteByte (IN UINT8 Index, IN UINT8 Value);
EFI_STATUS EFIAPI CmosRead8Ex (IN UINT8 Index, OUT UINT8 *Value);
EFI_STATUS EFIAPI CmosWrite8Ex (IN UINT8 Index, IN UINT8 Value);

UINT8      EFIAPI CmosReadUpperByte (IN UINT8 Index);
VOID       EFIAPI CmosWriteUpperByte (IN UINT8 Index, IN UINT8 Value);

#endif // FIRMWARE_CMOS_ACCESS_LIB_H_
