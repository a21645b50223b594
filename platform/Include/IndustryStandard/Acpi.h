/** @file
  ACPI table layouts used by this board: root pointers (1.0 and 2.0 forms),
  the common table header, RSDT and XSDT, the fixed ACPI description table in
  its ACPI 2.0-4.0 layout (244 bytes), the generic address structure, the
  firmware ACPI control structure (FACS) and the DSDT header.

  Memory format, little-endian, byte-packed. Every table but the FACS and the
  root pointer carries the common header; its Checksum makes the byte sum of
  Length bytes zero.
**/
#ifndef PLATFORM_INDUSTRY_STANDARD_ACPI_H_
#define PLATFORM_INDUSTRY_STANDARD_ACPI_H_

#include <Base.h>

#pragma pack(1)

///
/// Common header of the description tables.
///
typedef struct {
  UINT32  Signature;
  UINT32  Length;
  UINT8   Revision;
  UINT8   Checksum;
  UINT8   OemId[6];
  UINT64  OemTableId;
  UINT32  OemRevision;
  UINT32  CreatorId;
  UINT32  CreatorRevision;
} EFI_ACPI_DESCRIPTION_HEADER;

///
/// Root system description pointer, ACPI 1.0 form (Revision 0). Checksum
/// covers these 20 bytes.
///
typedef struct {
  UINT64  Signature;
  UINT8   Checksum;
  UINT8   OemId[6];
  UINT8   Revision;
  UINT32  RsdtAddress;
} EFI_ACPI_1_0_ROOT_SYSTEM_DESCRIPTION_POINTER;

///
/// Root system description pointer, ACPI 2.0 and later form (Revision 2).
/// Checksum covers the first 20 bytes, ExtendedChecksum all Length bytes.
///
typedef struct {
  UINT64  Signature;
  UINT8   Checksum;
  UINT8   OemId[6];
  UINT8   Revision;
  UINT32  RsdtAddress;
  UINT32  Length;
  UINT64  XsdtAddress;
  UINT8   ExtendedChecksum;
  UINT8   Reserved[3];
} EFI_ACPI_2_0_ROOT_SYSTEM_DESCRIPTION_POINTER;

///
/// RSDT: the header, then (Length - 36) / 4 32-bit table addresses.
///
typedef struct {
  EFI_ACPI_DESCRIPTION_HEADER  Header;
  UINT32                       Entry[1];
} EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_TABLE;

///
/// XSDT: the header, then (Length - 36) / 8 64-bit table addresses (not
/// naturally aligned: the first one is at offset 36).
///
typedef struct {
  EFI_ACPI_DESCRIPTION_HEADER  Header;
  UINT64                       Entry[1];
} EFI_ACPI_EXTENDED_SYSTEM_DESCRIPTION_TABLE;

///
/// Generic address structure.
///
typedef struct {
  UINT8   AddressSpaceId;
  UINT8   RegisterBitWidth;
  UINT8   RegisterBitOffset;
  UINT8   AccessSize;
  UINT64  Address;
} EFI_ACPI_GENERIC_ADDRESS_STRUCTURE;

typedef EFI_ACPI_GENERIC_ADDRESS_STRUCTURE  EFI_ACPI_2_0_GENERIC_ADDRESS_STRUCTURE;

///
/// Fixed ACPI description table ("FACP"), 244-byte layout of FADT revisions
/// 3 and 4. The 32-bit block addresses and their X_ forms describe the same
/// registers.
///
typedef struct {
  EFI_ACPI_DESCRIPTION_HEADER         Header;
  UINT32                              FirmwareCtrl;
  UINT32                              Dsdt;
  UINT8                               Reserved0;
  UINT8                               PreferredPmProfile;
  UINT16                              SciInt;
  UINT32                              SmiCmd;
  UINT8                               AcpiEnable;
  UINT8                               AcpiDisable;
  UINT8                               S4BiosReq;
  UINT8                               PstateCnt;
  UINT32                              Pm1aEvtBlk;
  UINT32                              Pm1bEvtBlk;
  UINT32                              Pm1aCntBlk;
  UINT32                              Pm1bCntBlk;
  UINT32                              Pm2CntBlk;
  UINT32                              PmTmrBlk;
  UINT32                              Gpe0Blk;
  UINT32                              Gpe1Blk;
  UINT8                               Pm1EvtLen;
  UINT8                               Pm1CntLen;
  UINT8                               Pm2CntLen;
  UINT8                               PmTmrLen;
  UINT8                               Gpe0BlkLen;
  UINT8                               Gpe1BlkLen;
  UINT8                               Gpe1Base;
  UINT8                               CstCnt;
  UINT16                              PLvl2Lat;
  UINT16                              PLvl3Lat;
  UINT16                              FlushSize;
  UINT16                              FlushStride;
  UINT8                               DutyOffset;
  UINT8                               DutyWidth;
  UINT8                               DayAlrm;
  UINT8                               MonAlrm;
  UINT8                               Century;
  UINT16                              IaPcBootArch;
  UINT8                               Reserved1;
  UINT32                              Flags;
  EFI_ACPI_GENERIC_ADDRESS_STRUCTURE  ResetReg;
  UINT8                               ResetValue;
  UINT8                               Reserved2[3];
  UINT64                              XFirmwareCtrl;
  UINT64                              XDsdt;
  EFI_ACPI_GENERIC_ADDRESS_STRUCTURE  XPm1aEvtBlk;
  EFI_ACPI_GENERIC_ADDRESS_STRUCTURE  XPm1bEvtBlk;
  EFI_ACPI_GENERIC_ADDRESS_STRUCTURE  XPm1aCntBlk;
  EFI_ACPI_GENERIC_ADDRESS_STRUCTURE  XPm1bCntBlk;
  EFI_ACPI_GENERIC_ADDRESS_STRUCTURE  XPm2CntBlk;
  EFI_ACPI_GENERIC_ADDRESS_STRUCTURE  XPmTmrBlk;
  EFI_ACPI_GENERIC_ADDRESS_STRUCTURE  XGpe0Blk;
  EFI_ACPI_GENERIC_ADDRESS_STRUCTURE  XGpe1Blk;
} EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE;

///
/// Firmware ACPI control structure ("FACS"), 64 bytes, 64-byte aligned; it
/// has no checksum.
///
typedef struct {
  UINT32  Signature;
  UINT32  Length;
  UINT32  HardwareSignature;
  UINT32  FirmwareWakingVector;
  UINT32  GlobalLock;
  UINT32  Flags;
  UINT64  XFirmwareWakingVector;
  UINT8   Version;
  UINT8   Reserved0[3];
  UINT32  OspmFlags;
  UINT8   Reserved1[24];
} EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE;

#pragma pack()

static_assert (sizeof (EFI_ACPI_DESCRIPTION_HEADER) == 36, "description header");
static_assert (OFFSET_OF (EFI_ACPI_DESCRIPTION_HEADER, Checksum) == 9, "header checksum");
static_assert (OFFSET_OF (EFI_ACPI_DESCRIPTION_HEADER, OemTableId) == 16, "OEM table id");
static_assert (sizeof (EFI_ACPI_1_0_ROOT_SYSTEM_DESCRIPTION_POINTER) == 20, "RSDP 1.0");
static_assert (sizeof (EFI_ACPI_2_0_ROOT_SYSTEM_DESCRIPTION_POINTER) == 36, "RSDP 2.0");
static_assert (OFFSET_OF (EFI_ACPI_2_0_ROOT_SYSTEM_DESCRIPTION_POINTER, RsdtAddress) == 16, "RsdtAddress");
static_assert (OFFSET_OF (EFI_ACPI_2_0_ROOT_SYSTEM_DESCRIPTION_POINTER, XsdtAddress) == 24, "XsdtAddress");
static_assert (OFFSET_OF (EFI_ACPI_2_0_ROOT_SYSTEM_DESCRIPTION_POINTER, ExtendedChecksum) == 32, "ExtendedChecksum");
static_assert (OFFSET_OF (EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_TABLE, Entry) == 36, "RSDT entries");
static_assert (OFFSET_OF (EFI_ACPI_EXTENDED_SYSTEM_DESCRIPTION_TABLE, Entry) == 36, "XSDT entries");
static_assert (sizeof (EFI_ACPI_GENERIC_ADDRESS_STRUCTURE) == 12, "generic address");
static_assert (sizeof (EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE) == 244, "FADT");
static_assert (OFFSET_OF (EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, FirmwareCtrl) == 36, "FIRMWARE_CTRL");
static_assert (OFFSET_OF (EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, SmiCmd) == 48, "SMI_CMD");
static_assert (OFFSET_OF (EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, AcpiEnable) == 52, "ACPI_ENABLE");
static_assert (OFFSET_OF (EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, Pm1aEvtBlk) == 56, "PM1a_EVT_BLK");
static_assert (OFFSET_OF (EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, Pm1aCntBlk) == 64, "PM1a_CNT_BLK");
static_assert (OFFSET_OF (EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, PmTmrBlk) == 76, "PM_TMR_BLK");
static_assert (OFFSET_OF (EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, Gpe0Blk) == 80, "GPE0_BLK");
static_assert (OFFSET_OF (EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, Pm1EvtLen) == 88, "PM1_EVT_LEN");
static_assert (OFFSET_OF (EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, Gpe0BlkLen) == 92, "GPE0_BLK_LEN");
static_assert (OFFSET_OF (EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, DayAlrm) == 106, "DAY_ALRM");
static_assert (OFFSET_OF (EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, Century) == 108, "CENTURY");
static_assert (OFFSET_OF (EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, Flags) == 112, "Flags");
static_assert (OFFSET_OF (EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, ResetReg) == 116, "RESET_REG");
static_assert (OFFSET_OF (EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, ResetValue) == 128, "RESET_VALUE");
static_assert (OFFSET_OF (EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, XFirmwareCtrl) == 132, "X_FIRMWARE_CTRL");
static_assert (OFFSET_OF (EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, XDsdt) == 140, "X_DSDT");
static_assert (OFFSET_OF (EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, XPm1aEvtBlk) == 148, "X_PM1a_EVT_BLK");
static_assert (OFFSET_OF (EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, XPmTmrBlk) == 208, "X_PM_TMR_BLK");
static_assert (OFFSET_OF (EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE, XGpe1Blk) == 232, "X_GPE1_BLK");
static_assert (sizeof (EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE) == 64, "FACS");
static_assert (OFFSET_OF (EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE, Version) == 32, "FACS version");

//
// Signatures.
//
#define EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER_SIGNATURE \
  SIGNATURE_64 ('R', 'S', 'D', ' ', 'P', 'T', 'R', ' ')
#define EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_TABLE_SIGNATURE      SIGNATURE_32 ('R', 'S', 'D', 'T')
#define EFI_ACPI_EXTENDED_SYSTEM_DESCRIPTION_TABLE_SIGNATURE  SIGNATURE_32 ('X', 'S', 'D', 'T')
#define EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE_SIGNATURE       SIGNATURE_32 ('F', 'A', 'C', 'P')
#define EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE_SIGNATURE    SIGNATURE_32 ('F', 'A', 'C', 'S')
#define EFI_ACPI_DIFFERENTIATED_SYSTEM_DESCRIPTION_TABLE_SIGNATURE  SIGNATURE_32 ('D', 'S', 'D', 'T')

//
// Revisions used by this board's tables.
//
#define EFI_ACPI_1_0_ROOT_SYSTEM_DESCRIPTION_POINTER_REVISION  0x00
#define EFI_ACPI_2_0_ROOT_SYSTEM_DESCRIPTION_POINTER_REVISION  0x02
#define EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_TABLE_REVISION        0x01
#define EFI_ACPI_EXTENDED_SYSTEM_DESCRIPTION_TABLE_REVISION    0x01
#define EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE_REVISION         0x04
#define EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE_VERSION       0x02
#define EFI_ACPI_DSDT_REVISION                                 0x02

/// The DSDT is a description header followed by AML.
typedef EFI_ACPI_DESCRIPTION_HEADER  EFI_ACPI_DIFFERENTIATED_SYSTEM_DESCRIPTION_TABLE_HEADER;

//
// Generic address structure: address spaces and access sizes.
//
#define EFI_ACPI_ADDRESS_SPACE_SYSTEM_MEMORY  0x00
#define EFI_ACPI_ADDRESS_SPACE_SYSTEM_IO      0x01
#define EFI_ACPI_ADDRESS_SPACE_PCI_CONFIG     0x02
#define EFI_ACPI_ACCESS_SIZE_UNDEFINED  0
#define EFI_ACPI_ACCESS_SIZE_BYTE       1
#define EFI_ACPI_ACCESS_SIZE_WORD       2
#define EFI_ACPI_ACCESS_SIZE_DWORD      3
#define EFI_ACPI_ACCESS_SIZE_QWORD      4

//
// FADT preferred power-management profiles.
//
#define EFI_ACPI_PM_PROFILE_UNSPECIFIED         0
#define EFI_ACPI_PM_PROFILE_DESKTOP             1
#define EFI_ACPI_PM_PROFILE_ENTERPRISE_SERVER   4

//
// FADT IA-PC boot architecture flags.
//
#define EFI_ACPI_IA_PC_LEGACY_DEVICES  BIT0
#define EFI_ACPI_IA_PC_8042            BIT1
#define EFI_ACPI_IA_PC_VGA_NOT_PRESENT BIT2

//
// FADT feature flags.
//
#define EFI_ACPI_FADT_WBINVD          BIT0
#define EFI_ACPI_FADT_WBINVD_FLUSH    BIT1
#define EFI_ACPI_FADT_PROC_C1         BIT2
#define EFI_ACPI_FADT_P_LVL2_UP       BIT3
#define EFI_ACPI_FADT_PWR_BUTTON      BIT4
#define EFI_ACPI_FADT_SLP_BUTTON      BIT5
#define EFI_ACPI_FADT_FIX_RTC         BIT6
#define EFI_ACPI_FADT_RTC_S4          BIT7
#define EFI_ACPI_FADT_TMR_VAL_EXT     BIT8
#define EFI_ACPI_FADT_DCK_CAP         BIT9
#define EFI_ACPI_FADT_RESET_REG_SUP   BIT10

//
// Configuration-table GUIDs under which firmware publishes the root pointer.
//
#ifndef EFI_ACPI_20_TABLE_GUID
#define EFI_ACPI_20_TABLE_GUID \
  { 0x8868E871, 0xE4F1, 0x11D3, { 0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81 } }
#endif
#ifndef ACPI_10_TABLE_GUID
#define ACPI_10_TABLE_GUID \
  { 0xEB9D2D30, 0x2D88, 0x11D3, { 0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D } }
#endif

#endif // PLATFORM_INDUSTRY_STANDARD_ACPI_H_
