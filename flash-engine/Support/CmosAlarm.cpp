/** @file
  RTC/CMOS access and the wake-up alarm the tool arms before a shutdown.
**/
#include <Uefi.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "EngineLog.h"
#include "ZapciCalls.h"
#include "EngineSupport.h"

// Arms the RTC alarm a given number of seconds ahead and lets it wake the platform through the PM1
// registers that the FADT locates. The ACPI lookups come first, so a missing table returns FALSE
// before any port or CMOS register is touched. After that the steps run without an early return,
// since the clock stays stopped until register B is restored.
#define FADT_PM1A_EVT_BLK_OFFSET  56
#define FADT_PM1_EVT_LEN_OFFSET   88

SUPPORT_REPLACEABLE
UINT8
ReadCmos8 (
  IN UINT8  Index
  )
{
  // The index port selects the register that the next data port access reaches, so the two
  // accesses must stay together in this order.
  AsmIoWrite8 (CMOS_INDEX_PORT, Index);
  return AsmIoRead8 (CMOS_DATA_PORT);
}

SUPPORT_REPLACEABLE
VOID
WriteCmos8 (
  IN UINT8  Index,
  IN UINT8  Value
  )
{
  AsmIoWrite8 (CMOS_INDEX_PORT, Index);
  AsmIoWrite8 (CMOS_DATA_PORT, Value);
}

STATIC
UINT32
BcdToBinary (
  IN UINT8  Value
  )
{
  // Each nibble is one decimal digit: 0x59 gives 5 * 10 + 9 = 59.
  return (UINT32)(Value >> 4) * 10 + (Value & 0x0F);
}

STATIC
UINT8
BinaryToBcd (
  IN UINT32  Value
  )
{
  return (UINT8)(((Value / 10) << 4) | (Value % 10));
}

SUPPORT_REPLACEABLE
BOOLEAN
SetAutoWakeupAlarm (
  IN UINT32  Seconds
  )
{
  VOID    *Rsdp;
  VOID    *Rsdt;
  VOID    *Fadt;
  UINT32  Pm1aEvent;
  UINT8   Pm1EventLength;
  UINT16  Pm1;
  UINT16  Pm1Enable;
  UINT8   RegisterB;
  UINT64  Total;
  UINT64  Minutes;
  UINT32  Second;
  UINT32  Minute;
  UINT32  Hour;

  Rsdp = NULL;
  FindAcpiRsdp (gST, &Rsdp);
  if (Rsdp == NULL) {
    LevelPrint (4, u"Get ACPI RSDP Failed.\n");
    return FALSE;
  }
  Rsdt = NULL;
  GetRsdtFromRsdp (Rsdp, &Rsdt);
  if (Rsdt == NULL) {
    LevelPrint (4, u"Get ACPI RSDT Failed.\n");
    return FALSE;
  }
  // FindAcpiTable leaves its output untouched when nothing matches, so the NULL set here is what
  // makes the check below work.
  Fadt = NULL;
  FindAcpiTable (Rsdt, &Fadt, "FACP");
  if (Fadt == NULL) {
    LevelPrint (4, u"Get ACPI FACP Failed.\n");
    return FALSE;
  }
  CopyMem (&Pm1aEvent, (UINT8 *)Fadt + FADT_PM1A_EVT_BLK_OFFSET, sizeof (Pm1aEvent));
  CopyMem (&Pm1EventLength, (UINT8 *)Fadt + FADT_PM1_EVT_LEN_OFFSET, sizeof (Pm1EventLength));

  //
  // A pending RTC event would wake the platform at once: clear it.
  //
  Pm1 = AsmIoRead16 ((UINT16)Pm1aEvent);
  AsmIoWrite16 ((UINT16)Pm1aEvent, (UINT16)(Pm1 | PM1_RTC_STS));

  //
  // Stop the clock updates while the time is read and the alarm set.
  //
  RegisterB = ReadCmos8 (RTC_REGISTER_B);
  WriteCmos8 (RTC_REGISTER_B, (UINT8)(RegisterB | RTC_REGISTER_B_SET));

  Second = BcdToBinary (ReadCmos8 (RTC_SECONDS));
  Minute = BcdToBinary (ReadCmos8 (RTC_MINUTES));
  Hour   = BcdToBinary (ReadCmos8 (RTC_HOURS));

  // The sum is 64-bit so that a large Seconds cannot overflow. Carries run upward: 23:59:50 plus
  // 30 gives Total 80 and Minutes 60, hence an alarm at 00:00:20. Whole days are lost in the % 24.
  Total   = (UINT64)Second + Seconds;
  Minutes = Total / 60 + Minute;
  WriteCmos8 (RTC_SECONDS_ALARM, BinaryToBcd ((UINT32)(Total % 60)));
  WriteCmos8 (RTC_MINUTES_ALARM, BinaryToBcd ((UINT32)(Minutes % 60)));
  WriteCmos8 (RTC_HOURS_ALARM, BinaryToBcd ((UINT32)((Minutes / 60 + Hour) % 24)));

  // The PM1 event block holds the status half first and the enable half after it, so a length of 4
  // puts the enable register at offset 2.
  Pm1Enable = AsmIoRead16 ((UINT16)(Pm1aEvent + Pm1EventLength / 2));
  AsmIoWrite16 ((UINT16)(Pm1aEvent + Pm1EventLength / 2), (UINT16)(Pm1Enable | PM1_RTC_EN));

  // Clearing SET restarts the clock, and AIE lets the alarm match raise its event.
  RegisterB = ReadCmos8 (RTC_REGISTER_B);
  WriteCmos8 (RTC_REGISTER_B, (UINT8)((RegisterB & ~RTC_REGISTER_B_SET) | RTC_REGISTER_B_AIE));
  return TRUE;
}
