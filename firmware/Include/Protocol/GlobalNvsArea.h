/** @file
  The ACPI global NVS areas: the protocol carries two pointers (Area, the
  main area, and Area2, a second smaller one), both zeroed ACPI NVS memory
  below 4 GiB whose fields the firmware and the DSDT's "GNVS" region read and
  write by byte offset. The interface is 16 bytes; SMM drivers copy it.
**/
#ifndef FIRMWARE_PROTOCOL_GLOBAL_NVS_AREA_H_
#define FIRMWARE_PROTOCOL_GLOBAL_NVS_AREA_H_

#include <Uefi/UefiBaseType.h>

#define GLOBAL_NVS_AREA_PROTOCOL_GUID \
  { 0x074E1E48, 0x8132, 0x47A1, { 0x8C, 0x2C, 0x3F, 0x14, 0xAD, 0x9A, 0x66, 0xDC } }

/// UINT64 address of the PFAT (BIOS guard) buffer; 0 while PFAT is not in use.
#define GLOBAL_NVS_PFAT_BUFFER_OFFSET     259
/// UINT8 size of the PFAT buffer area in MiB.
#define GLOBAL_NVS_PFAT_AREA_SIZE_OFFSET  267
/// UINT16 I/O port written after a PFAT package is placed.
#define GLOBAL_NVS_PFAT_IO_TRAP_OFFSET    268
/// Bytes of the area that the chipset services may read.
#define GLOBAL_NVS_AREA_MIN_SIZE          270

//
// Other fields of the main area named by their readers and writers.
//
#define GLOBAL_NVS_THERMAL_EC_OFFSET      0     ///< 0: out-of-specification events also go to the EC
#define GLOBAL_NVS_DEBUG_OUTPUT_OFFSET    15    ///< 1 when the board SMI driver prints debug output
#define GLOBAL_NVS_THERMAL_STATUS_OFFSET  25    ///< 25-28: thermal status, temperatures, ASL command
#define GLOBAL_NVS_THERMAL_COMMAND_OFFSET 28
#define GLOBAL_NVS_PACKAGE_TEMP_OFFSET    165   ///< 165-171: package mode and core temperatures
#define GLOBAL_NVS_XHCI_MODE_OFFSET       192   ///< USB 3.0 mode of the PCH policy
#define GLOBAL_NVS_RTC_ALARM_OFFSET       631   ///< UINT32 RTC alarm time word, unaligned
#define GLOBAL_NVS_TBT_SX_OFFSET          638   ///< 0: the Thunderbolt wake-timer skip variable is written

/// Sizes of the two areas as the producer allocates them (ACPI NVS memory
/// below 4 GiB, zeroed).
#define GLOBAL_NVS_AREA_SIZE              0x400
#define GLOBAL_NVS_AREA2_SIZE             0x40
/// Second area: byte cleared by the ACPI OEM update.
#define GLOBAL_NVS_AREA2_OEM_FLAG_OFFSET  11

typedef struct {
  VOID  *Area;     ///< main area
  VOID  *Area2;    ///< second area
} GLOBAL_NVS_AREA_PROTOCOL;

static_assert (sizeof (VOID *) != 8 || sizeof (GLOBAL_NVS_AREA_PROTOCOL) == 16, "two pointers");
static_assert (GLOBAL_NVS_TBT_SX_OFFSET < GLOBAL_NVS_AREA_SIZE, "every named offset lies inside the area");

extern EFI_GUID  gGlobalNvsAreaProtocolGuid;

#endif // FIRMWARE_PROTOCOL_GLOBAL_NVS_AREA_H_
