/** @file
  PCH TCO watchdog: halt, resume, reload and time-out programming. None of
  these waits on the hardware.
**/
#include <Library/IoLib.h>
#include <Library/PciLib.h>
#include <Library/TcoWatchdogLib.h>

UINT16
EFIAPI
TcoGetBase (
  VOID
  )
{
  UINT32  AcpiBase = PciRead32 (PCI_LIB_ADDRESS (TCO_LPC_BUS, TCO_LPC_DEVICE, TCO_LPC_FUNCTION, TCO_LPC_ACPI_BASE_REG));

  return (UINT16)((AcpiBase & 0xFFFC) + TCO_BASE_OFFSET);
}

VOID
EFIAPI
TcoWatchdogHalt (
  VOID
  )
{
  UINT16  Port = (UINT16)(TcoGetBase () + TCO1_CNT_OFFSET);

  IoWrite16 (Port, (UINT16)(IoRead16 (Port) | TCO1_CNT_TMR_HLT));
}

VOID
EFIAPI
TcoWatchdogResume (
  VOID
  )
{
  UINT16  Port = (UINT16)(TcoGetBase () + TCO1_CNT_OFFSET);

  IoWrite16 (Port, (UINT16)(IoRead16 (Port) & (UINT16)~TCO1_CNT_TMR_HLT));
}

VOID
EFIAPI
TcoWatchdogReload (
  VOID
  )
{
  IoWrite16 ((UINT16)(TcoGetBase () + TCO_RLD_OFFSET), 0);
}

UINT16
EFIAPI
TcoWatchdogSecondsToTicks (
  IN UINTN  Seconds
  )
{
  if (Seconds > TCO_TMR_MAX_SECONDS) {
    return TCO_TMR_MAX_TICKS;
  }

  //
  // Ticks of 0.6 s, rounded up; the addend for a remainder is 5 so that
  // 611 s lands exactly on the 10-bit maximum.
  //
  UINTN  Ticks = (Seconds * 5) / 3 + (((Seconds % 3) != 0) ? 5 : 0);
  return (UINT16)(Ticks & TCO_TMR_MAX_TICKS);
}

VOID
EFIAPI
TcoWatchdogSetTimeout (
  IN UINTN  Seconds
  )
{
  IoWrite16 ((UINT16)(TcoGetBase () + TCO_TMR_OFFSET), TcoWatchdogSecondsToTicks (Seconds));
}

EFI_STATUS
EFIAPI
TcoWatchdogStop (
  VOID
  )
{
  TcoWatchdogHalt ();
  return EFI_SUCCESS;
}
