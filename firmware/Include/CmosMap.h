/** @file
  CMOS bytes owned by the platform-feature modules (standard bank, ports
  0x70/0x71) and the port that carries the TCO watchdog reboot marker.
**/
#ifndef FIRMWARE_CMOS_MAP_H_
#define FIRMWARE_CMOS_MAP_H_

#include <Base.h>

#define CMOS_INDEX_PORT        0x70
#define CMOS_DATA_PORT         0x71
#define CMOS_UPPER_INDEX_PORT  0x72
#define CMOS_UPPER_DATA_PORT   0x73
/// Bit 7 of port 0x70 disables NMI; it is never part of a standard-bank index.
#define CMOS_NMI_DISABLE_BIT   0x80
#define CMOS_STANDARD_BANK_SIZE 0x80

#define CMOS_PLATFORM_SCRATCH     0x6E  ///< written 0 by the PEI base initialisation
#define CMOS_RTC_BAD_POWER        0x77  ///< non-zero: the RTC lost power
#define CMOS_BOOT_MARKER          0x78  ///< 0x5A/0xA5 in PEI, 0x00 at ReadyToBootBefore
#define CMOS_READY_TO_BOOT_STATE  0x7A  ///< second variant: 0x00 in PEI, 0x88 at ReadyToBootBefore

#define CMOS_BOOT_MARKER_PEI_A        0x5A
#define CMOS_BOOT_MARKER_PEI_B        0xA5
#define CMOS_READY_TO_BOOT_STATE_SET  0x88

/// 'U' after the first TCO time-out, 'V' after the second (just before reset).
#define TCO_WDT_REBOOT_MARKER         0x46E
#define TCO_WDT_MARKER_FIRST_TIMEOUT  'U'
#define TCO_WDT_MARKER_SECOND_TIMEOUT 'V'

#endif // FIRMWARE_CMOS_MAP_H_
