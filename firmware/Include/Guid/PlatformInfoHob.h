/** @file
  Platform description built once in early PEI: the 250-byte data of the
  gPlatformInfoHobGuid GUID HOB (HOB length 274: the 24-byte GUID HOB header
  and the record), also announced by a signal PPI of the same GUID. PEI and
  DXE modules read it by offset: processor model and stepping, the PCH's
  identity, the board id from the FRU EEPROM, flash-descriptor and strap
  facts, and values taken from "Setup". Every byte no field names is 0.
**/
#ifndef FIRMWARE_GUID_PLATFORM_INFO_HOB_H_
#define FIRMWARE_GUID_PLATFORM_INFO_HOB_H_

#include <Uefi/UefiBaseType.h>

#define PLATFORM_INFO_HOB_GUID \
  { 0x1E2ACC41, 0xE26A, 0x483D, { 0xAF, 0xC7, 0xA0, 0x56, 0xC3, 0x4E, 0x08, 0x7B } }

#define PLATFORM_INFO_HOB_SIZE    250
#define PLATFORM_INFO_HOB_LENGTH  274   ///< HobLength of the GUID HOB

/// Board ids; 5 when the FRU EEPROM cannot be read or matches no key.
#define PLATFORM_BOARD_ID_DEFAULT  5

/// PchType from the LPC device id.
#define PLATFORM_PCH_TYPE_OTHER  0

#pragma pack(1)
typedef struct {
  UINT8   Reserved0[28];
  UINT8   CpuModel;             ///< 28: CPUID 1 model plus extended model x 16 (families 6 and 15)
  UINT8   CpuStepping;          ///< 29: CPUID 1 bits 3:0
  UINT8   Reserved30[6];
  UINT16  Reserved36;           ///< 36: written 0
  UINT16  LpcDeviceId;          ///< 38: device id of 0:31:0
  UINT16  LpcRevisionId;        ///< 40: revision id of 0:31:0, zero-extended
  UINT16  PchType;              ///< 42: 1-4 for the server PCH ids, 0 for others
  UINT8   Reserved44[26];
  UINT8   BoardId;              ///< 70: 1..6
  UINT8   Reserved71[40];
  UINT8   IioEnable;            ///< 111: Setup byte 0x237 (1 when "Setup" cannot be read)
  UINT8   Reserved112[22];
  UINT32  MmioSize;             ///< 134: 0x400000 << Setup byte 0x270
  UINT32  MmioHighSize;         ///< 138: 0x400000 << (Setup byte 0x26E - 1), 0 for 0
  UINT8   Reserved142[16];
  UINT32  Window158;            ///< 158: 0x800000
  UINT32  Window162;            ///< 162: 0x600000
  UINT8   Reserved166[4];
  UINT8   IioMask;              ///< 170: bit 0 always; bit n + 1 from Setup byte 0x81F + n
  UINT8   Reserved171;
  UINT8   RootPort1Config;      ///< 172: bits 15:14 of 0:28:0 register 0xFC
  UINT8   RootPort5Config;      ///< 173: bits 15:14 of 0:28:4 register 0xFC
  UINT8   SoftStrap9Bit14;      ///< 174: bit 14 of PCH soft strap 9 (0 without a valid descriptor)
  UINT8   Always1;              ///< 175: 1
  UINT8   RootPortLaneConfig;   ///< 176: bits 18:16 of 0:28:0 register 0xFC when its bit 19 is set, else 0xFF
  UINT8   GbeRegionAbsent;      ///< 177: 1 without a valid descriptor or GbE region
  UINT8   Reserved178[20];
  UINT8   DmiVcEnable;          ///< 198
  UINT8   DmiVcmEnable;         ///< 199
  UINT8   DmiVc1;               ///< 200
  UINT8   DmiVcp;               ///< 201
  UINT8   DmiVcm;               ///< 202
  UINT8   Reserved203;
  UINT8   ScCbdmaDisable;       ///< 204
  UINT8   ScGbeDisable;         ///< 205
  UINT8   LanPortSel0;          ///< 206
  UINT8   LanPortSel1;          ///< 207
  UINT8   ScUartDisable;        ///< 208
  UINT8   GbeAvailable;         ///< 209: written later by the DMI channel set-up
  UINT8   SoftAdrMode;          ///< 210: Setup byte 0x70B
  UINT8   MemOptionA8;          ///< 211: Setup byte 0x7A8
  UINT8   MemOptionA7;          ///< 212: Setup byte 0x7A7
  UINT32  MemOptionA3;          ///< 213: the UINT16 at Setup bytes 0x7A3-0x7A4, zero-extended
  UINT8   MemOptionA6;          ///< 217: Setup byte 0x7A6
  UINT8   Reserved218[32];
} PLATFORM_INFO_HOB;
#pragma pack()

static_assert (sizeof (PLATFORM_INFO_HOB) == PLATFORM_INFO_HOB_SIZE, "250-byte record");
static_assert (__builtin_offsetof (PLATFORM_INFO_HOB, CpuModel) == 28, "CPU model");
static_assert (__builtin_offsetof (PLATFORM_INFO_HOB, LpcDeviceId) == 38, "LPC device id");
static_assert (__builtin_offsetof (PLATFORM_INFO_HOB, PchType) == 42, "PCH type");
static_assert (__builtin_offsetof (PLATFORM_INFO_HOB, BoardId) == 70, "board id");
static_assert (__builtin_offsetof (PLATFORM_INFO_HOB, IioEnable) == 111, "IIO enable");
static_assert (__builtin_offsetof (PLATFORM_INFO_HOB, MmioSize) == 134, "MMIO size");
static_assert (__builtin_offsetof (PLATFORM_INFO_HOB, Window158) == 158, "window 158");
static_assert (__builtin_offsetof (PLATFORM_INFO_HOB, IioMask) == 170, "IIO mask");
static_assert (__builtin_offsetof (PLATFORM_INFO_HOB, GbeRegionAbsent) == 177, "GbE region absent");
static_assert (__builtin_offsetof (PLATFORM_INFO_HOB, DmiVcEnable) == 198, "DMI settings");
static_assert (__builtin_offsetof (PLATFORM_INFO_HOB, ScCbdmaDisable) == 204, "south-complex settings");
static_assert (__builtin_offsetof (PLATFORM_INFO_HOB, MemOptionA3) == 213, "memory option word");
static_assert (__builtin_offsetof (PLATFORM_INFO_HOB, MemOptionA6) == 217, "memory option byte");

extern EFI_GUID  gPlatformInfoHobGuid;

#endif // FIRMWARE_GUID_PLATFORM_INFO_HOB_H_
