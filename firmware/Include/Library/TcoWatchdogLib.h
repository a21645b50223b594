/** @file
  PCH TCO watchdog control. The TCO base is computed on every call from the
  ACPI base register of the LPC bridge (bus 0, device 31, function 0,
  register 0x40) with bits 1:0 cleared, plus 0x60.
**/
#ifndef FIRMWARE_TCO_WATCHDOG_LIB_H_
#define FIRMWARE_TCO_WATCHDOG_LIB_H_

#include <Base.h>

#define TCO_LPC_BUS             0
#define TCO_LPC_DEVICE          31
#define TCO_LPC_FUNCTION        0
#define TCO_LPC_ACPI_BASE_REG   0x40
#define TCO_BASE_OFFSET         0x60

#define TCO_RLD_OFFSET          0x00  ///< 16-bit; any write reloads the timer
#define TCO1_CNT_OFFSET         0x08  ///< 16-bit
#define TCO_TMR_OFFSET          0x12  ///< 16-bit; 10-bit count of 0.6 s ticks
#define TCO1_CNT_TMR_HLT        0x0800

#define TCO_TMR_MAX_TICKS       0x3FF
#define TCO_TMR_MAX_SECONDS     611

UINT16     EFIAPI TcoGetBase (VOID);
VOID       EFIAPI TcoWatchdogHalt (VOID);
VOID       EFIAPI TcoWatchdogResume (VOID);
VOID       EFIAPI TcoWatchdogReload (VOID);
VOID       EFIAPI TcoWatchdogSetTimeout (IN UINTN Seconds);
/// Ticks written by TcoWatchdogSetTimeout for Seconds.
UINT16     EFIAPI TcoWatchdogSecondsToTicks (IN UINTN Seconds);
EFI_STATUS EFIAPI TcoWatchdogStop (VOID);

//
// DXE only: the OS-boot watchdog settings of "Setup".
//
/// SetupWatchdogEnable; FALSE when "Setup" cannot be read.
BOOLEAN    EFIAPI IsSetupWatchdogEnabled (VOID);
/// SetupWatchdogTimeout in seconds; 0 when "Setup" cannot be read.
UINT16     EFIAPI GetSetupWatchdogTimeout (VOID);
/// Halt, reload and resume the timer when Setup enables the watchdog.
EFI_STATUS EFIAPI TcoWatchdogStartIfEnabled (VOID);

#endif // FIRMWARE_TCO_WATCHDOG_LIB_H_
