/** @file
  The engine's support services around the flash itself: the OEM command
  bytes kept across the secure-flash reset ("KorvelCommandData"), the
  settings text kept for the run after the reset ("FlashINISettings"), the
  command of that run, the two password gates and their line input, the
  copy of a secure image on the EFI system partition, CMOS and the RTC
  wake-up alarm, the banner, the hex dump and the ACPI table lookup.
**/
#ifndef FLASH_ENGINE_SUPPORT_H_
#define FLASH_ENGINE_SUPPORT_H_

#include <Uefi.h>

//
// Entries that unit tests of other layers put their own doubles in place
// of: weak in the host build only.
//
#if defined(PLATFORM_HOST_BUILD)
#define SUPPORT_REPLACEABLE  __attribute__((weak))
#else
#define SUPPORT_REPLACEABLE
#endif

#define KORVEL_COMMAND_VARIABLE_NAME  u"KorvelCommandData"

///
/// Attributes of the two variables the engine keeps for the run after a
/// secure-flash reset: non-volatile and boot-service only, so the operating
/// system cannot rewrite what the next secure run does.
///
#define ENGINE_KEPT_VARIABLE_ATTRIBUTES  (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS)

#define TOOL_VERSION_TEXT       u"200.00.00.05"
#define TOOL_BUILD_NUMBER_TEXT  u"00"

/// Characters of a setup password (a terminator follows in the buffer).
#define SETUP_PASSWORD_MAX_CHARS  32
/// Characters of an OEM password read from the console.
#define OEM_PASSWORD_MAX_CHARS    63
#define OEM_PASSWORD_TRIES        3

#define ESP_COPY_DIRECTORY  u"\\EFI\\Tamrik"
#define ESP_COPY_FILE       u"\\EFI\\Tamrik\\qsflash.bin"

//
// RTC/CMOS.
//
#define CMOS_INDEX_PORT       0x70
#define CMOS_DATA_PORT        0x71
#define RTC_SECONDS           0x00
#define RTC_SECONDS_ALARM     0x01
#define RTC_MINUTES           0x02
#define RTC_MINUTES_ALARM     0x03
#define RTC_HOURS             0x04
#define RTC_HOURS_ALARM       0x05
#define RTC_REGISTER_B        0x0B
#define RTC_REGISTER_B_SET    BIT7
#define RTC_REGISTER_B_AIE    BIT5
#define PM1_RTC_STS           BIT10
#define PM1_RTC_EN            BIT10

// ---------------------------------------------------------------------------
// Variables kept across the secure-flash reset
// ---------------------------------------------------------------------------

EFI_STATUS WriteKorvelCommandToVariable (VOID);
EFI_STATUS GetKorvelCommandFromVariable (VOID);
/// Deletes "FlashINISettings"; TRUE when the delete succeeded.
BOOLEAN    ClearIniInVariable (VOID);
BOOLEAN    SetIniOverrideVariable (VOID);
BOOLEAN    GetEmbeddedIniCopy (OUT CHAR8 **Buffer, OUT UINTN *Size);

// ---------------------------------------------------------------------------
// The run after the reset
// ---------------------------------------------------------------------------

BOOLEAN    AppSecureUpdate (VOID);
/// The secure-run flash sequence over the engine's own BIOS and EC blocks.
BOOLEAN    RunSecureUpdate (IN CONST UINT8 *Image, IN UINT32 ImageSize, IN CONST UINT8 *EcImage, IN UINT32 EcSize);

// ---------------------------------------------------------------------------
// Console: banner, line input, hex dump
// ---------------------------------------------------------------------------

VOID       ShowBanner (IN BOOLEAN WithBuildNumber);
/// One line of key strokes into Buffer (MaxCount characters and a
/// terminator of room, cleared by the caller); typed characters echo "*".
VOID       ReadLine (OUT CHAR16 *Buffer, IN UINTN MaxCount);
VOID       DumpHexBuffer (IN CONST VOID *Data, IN UINTN Length);

// ---------------------------------------------------------------------------
// Password gates
// ---------------------------------------------------------------------------

BOOLEAN    CheckSetupPassword (VOID);
BOOLEAN    CheckOemPassword (VOID);

// ---------------------------------------------------------------------------
// Copy of a secure image on the EFI system partition
// ---------------------------------------------------------------------------

BOOLEAN    OpenVolume (VOID);
BOOLEAN    SecureUpdateViaEsp (IN VOID *Image, IN UINT32 ImageSize);

// ---------------------------------------------------------------------------
// CMOS and the wake-up alarm
// ---------------------------------------------------------------------------

UINT8      ReadCmos8 (IN UINT8 Index);
VOID       WriteCmos8 (IN UINT8 Index, IN UINT8 Value);
BOOLEAN    SetAutoWakeupAlarm (IN UINT32 Seconds);

// ---------------------------------------------------------------------------
// ACPI table lookup
// ---------------------------------------------------------------------------

/// *Rsdp = the RSDP of the configuration table (ACPI 2.0 entry first), or NULL.
VOID       FindAcpiRsdp (IN EFI_SYSTEM_TABLE *SystemTable, OUT VOID **Rsdp);
/// *Rsdt = the RSDT the RSDP names, or NULL.
VOID       GetRsdtFromRsdp (IN VOID *Rsdp, OUT VOID **Rsdt);
/// *Table = the first table of the RSDT with Signature; untouched when none.
VOID       FindAcpiTable (IN VOID *Rsdt, OUT VOID **Table, IN CONST CHAR8 *Signature);

/// Back to load defaults (the ESP root forgotten).
VOID       ResetSupportState (VOID);

#endif // FLASH_ENGINE_SUPPORT_H_
