/** @file
  The S3 boot-script table: where the save library keeps the entries of a
  boot, and what the resume path replays.

  The table lies in ACPI NVS pages; its address is published as the
  configuration table gBootScriptTableGuid. The header is followed by
  entries, each 8-byte aligned: the entry header, then its data:
  - I/O, memory and PCI writes: the values (one for a fill width, Count
    otherwise), each of the width's size;
  - read-writes: UINT64 Data, UINT64 DataMask (low bytes used by the width);
  - stall: none (Address holds the microseconds);
  - dispatch: none (Address holds the entry point, Count the context of a
    dispatch with context).
**/
#ifndef PLATFORM_GUID_BOOT_SCRIPT_TABLE_H_
#define PLATFORM_GUID_BOOT_SCRIPT_TABLE_H_

#include <Base.h>
#include <Pi/PiS3BootScript.h>

#define BOOT_SCRIPT_TABLE_GUID \
  { 0x5b6a8c1e, 0x4e27, 0x4d8f, { 0x9a, 0x61, 0x2c, 0x3e, 0x7d, 0x0b, 0x91, 0x54 } }

#define BOOT_SCRIPT_TABLE_SIGNATURE  SIGNATURE_32 ('B', 'S', 'C', 'T')
#define BOOT_SCRIPT_TABLE_VERSION    1

/// Flags: no entry may be added any more (DXE handed over to third-party code).
#define BOOT_SCRIPT_TABLE_CLOSED  BIT0

#pragma pack(1)
typedef struct {
  UINT32  Signature;    // BOOT_SCRIPT_TABLE_SIGNATURE
  UINT16  Version;      // BOOT_SCRIPT_TABLE_VERSION
  UINT16  HeaderSize;   // sizeof (BOOT_SCRIPT_TABLE_HEADER)
  UINT32  Length;       // bytes in use, this header included
  UINT32  Capacity;     // bytes of the area
  UINT32  EntryCount;
  UINT32  Flags;
} BOOT_SCRIPT_TABLE_HEADER;

typedef struct {
  UINT16  OpCode;       // EFI_BOOT_SCRIPT_*_OPCODE
  UINT8   Width;        // EFI_BOOT_SCRIPT_WIDTH
  UINT8   Reserved;
  UINT32  Length;       // entry bytes, header and data, a multiple of 8
  UINT64  Address;      // port, memory or PCI address; microseconds; entry point
  UINT64  Count;        // values written; context of a dispatch with context
} BOOT_SCRIPT_ENTRY;
#pragma pack()

/// Bytes one table may grow to.
#define BOOT_SCRIPT_TABLE_MAX_SIZE  SIZE_1MB

///
/// Entries saved in SMM after SMM ready-to-lock go to the SMM table, in
/// SMRAM (SMM configuration table gBootScriptSmmTableGuid, shared by every
/// SMM module linking the library). At S3 entry the entries not merged yet
/// are appended, in order, to the boot table kept for the resume; the boot
/// table always keeps BOOT_SCRIPT_SMM_TABLE_SIZE bytes free at its end for
/// them. The SMM table holds at most BOOT_SCRIPT_SMM_TABLE_SIZE bytes
/// (Table header and entries); an entry past that is refused.
///
#define BOOT_SCRIPT_SMM_TABLE_GUID \
  { 0x3f1d6b52, 0x8a47, 0x4c0e, { 0xb3, 0x9d, 0x61, 0x0a, 0xe4, 0x27, 0xc5, 0x8e } }

#define BOOT_SCRIPT_SMM_TABLE_SIZE  SIZE_4KB

#pragma pack(1)
typedef struct {
  UINT32                      MergedLength;   // bytes of Table merged into the boot table (its header included)
  UINT32                      MergedCount;    // entries of Table merged
  BOOT_SCRIPT_TABLE_HEADER    Table;          // Capacity BOOT_SCRIPT_SMM_TABLE_SIZE; entries follow
} BOOT_SCRIPT_SMM_TABLE;
#pragma pack()

#ifdef __cplusplus
static_assert (sizeof (BOOT_SCRIPT_TABLE_HEADER) == 24, "table header");
static_assert (sizeof (BOOT_SCRIPT_ENTRY) == 24, "entry header");
static_assert (sizeof (BOOT_SCRIPT_SMM_TABLE) == 32, "SMM table header");
#endif

extern EFI_GUID  gBootScriptTableGuid;
extern EFI_GUID  gBootScriptSmmTableGuid;

#endif // PLATFORM_GUID_BOOT_SCRIPT_TABLE_H_
