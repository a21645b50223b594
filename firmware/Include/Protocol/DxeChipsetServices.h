/** @file
  DXE chipset services: the chipset's table of DXE hooks. The table begins
  with its UINT32 Size; a caller tests that Size covers a member and that the
  member is set before calling it. Members sit in eight-byte slots from byte 8
  (natural layout of a 64-bit build); the offsets the callers test are fixed:

    byte 32   LegacyRegionAccessCtrl   (Size at least 40)
    byte 40   ProgramChipsetSsid       (Size at least 48)
    byte 88   SkipGetPciRom            (Size at least 96)
    byte 104  GetBiosProtectTable      (Size above 111)

  Slots no caller of this system uses are kept as reserved pointers.
**/
#ifndef FIRMWARE_PROTOCOL_DXE_CHIPSET_SERVICES_H_
#define FIRMWARE_PROTOCOL_DXE_CHIPSET_SERVICES_H_

#include <Uefi/UefiBaseType.h>

#define DXE_CHIPSET_SERVICES_PROTOCOL_GUID \
  { 0x14AFC99E, 0xE23E, 0x11E1, { 0xA2, 0x34, 0xD0, 0xDF, 0x9A, 0x35, 0xC1, 0x06 } }

#pragma pack(1)
///
/// One area the BIOS region protection covers.
///
typedef struct {
  UINT32  Base;
  UINT32  Size;
} BIOS_PROTECT_TABLE_ENTRY;
#pragma pack()

/// Mode of LegacyRegionAccessCtrl.
#define LEGACY_REGION_ACCESS_UNLOCK  0
#define LEGACY_REGION_ACCESS_LOCK    1

typedef EFI_STATUS (EFIAPI *DXE_CS_LEGACY_REGION_ACCESS_CTRL)(IN UINT32 Start, IN UINT32 Length, IN UINT32 Mode);
typedef EFI_STATUS (EFIAPI *DXE_CS_PROGRAM_CHIPSET_SSID)(IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function,
                                                         IN UINT16 VendorId, IN UINT16 DeviceId, IN UINT32 SsidSvid);
typedef EFI_STATUS (EFIAPI *DXE_CS_SKIP_GET_PCI_ROM)(IN UINTN PciAddress);
/// *Table is a pool buffer of *Count entries that the caller frees.
typedef EFI_STATUS (EFIAPI *DXE_CS_GET_BIOS_PROTECT_TABLE)(OUT BIOS_PROTECT_TABLE_ENTRY **Table, OUT UINT8 *Count);
typedef EFI_STATUS (EFIAPI *DXE_CS_RESERVED)(VOID);

typedef struct {
  UINT32                            Size;                     ///< byte 0: bytes of the table the producer filled
  DXE_CS_RESERVED                   Reserved8;                ///< byte 8
  DXE_CS_RESERVED                   Reserved16;               ///< byte 16
  DXE_CS_RESERVED                   Reserved24;               ///< byte 24
  DXE_CS_LEGACY_REGION_ACCESS_CTRL  LegacyRegionAccessCtrl;   ///< byte 32
  DXE_CS_PROGRAM_CHIPSET_SSID       ProgramChipsetSsid;       ///< byte 40
  DXE_CS_RESERVED                   Reserved48;
  DXE_CS_RESERVED                   Reserved56;
  DXE_CS_RESERVED                   Reserved64;
  DXE_CS_RESERVED                   Reserved72;
  DXE_CS_RESERVED                   Reserved80;
  DXE_CS_SKIP_GET_PCI_ROM           SkipGetPciRom;            ///< byte 88
  DXE_CS_RESERVED                   Reserved96;
  DXE_CS_GET_BIOS_PROTECT_TABLE     GetBiosProtectTable;      ///< byte 104
} DXE_CHIPSET_SERVICES_PROTOCOL;

/// Size a caller needs before it may call a member at byte Offset.
#define DXE_CHIPSET_SERVICES_SIZE_FOR(Offset)  ((UINT32)(Offset) + 8)

#if defined (__x86_64__) || defined (_M_X64)
static_assert (__builtin_offsetof (DXE_CHIPSET_SERVICES_PROTOCOL, LegacyRegionAccessCtrl) == 32, "slot");
static_assert (__builtin_offsetof (DXE_CHIPSET_SERVICES_PROTOCOL, ProgramChipsetSsid) == 40, "slot");
static_assert (__builtin_offsetof (DXE_CHIPSET_SERVICES_PROTOCOL, SkipGetPciRom) == 88, "slot");
static_assert (__builtin_offsetof (DXE_CHIPSET_SERVICES_PROTOCOL, GetBiosProtectTable) == 104, "slot");
static_assert (sizeof (DXE_CHIPSET_SERVICES_PROTOCOL) == 112, "whole table");
#endif

extern EFI_GUID  gDxeChipsetServicesProtocolGuid;

#endif // FIRMWARE_PROTOCOL_DXE_CHIPSET_SERVICES_H_
