/** @file
  The record of the flash part in use and the configuration of its type:
  LPC command-set parts (types 1 and 2) and SPI parts behind the PCH
  controller. Also the supported-part settings layout.
**/
#ifndef FIRMWARE_FLASH_DEVICE_H_
#define FIRMWARE_FLASH_DEVICE_H_

#include <Uefi.h>

#define LpcFlashType1       0
#define LpcFlashType2       1
#define FlashTypeNotSupported 2
#define SpiRomType          3

#define FLASH_DEVICE_COMMON_ID          0x12345678U   ///< common-ID SPI entry: any SPI part
#define FLASH_DEVICE_SELECTED_TOKEN_V1  151           ///< dynamic token (first variant)
#define FLASH_DEVICE_SELECTED_TOKEN_V2  0x20000001U   ///< dynamic-ex token in the info space (second variant)

#define FLASH_SIZE_CODE_UNKNOWN         0xFF
#define FLASH_NAME_LENGTH               32
#define SPI_CONFIG_VALUE_SIZE           40
#define LPC_CONFIG_VALUE_SIZE           28

typedef struct {
  UINT32  Id;
  UINT32  ExtId;
  UINT8   SizeCode;
  CHAR8   VendorName[FLASH_NAME_LENGTH];
  CHAR8   DeviceName[FLASH_NAME_LENGTH];
  UINT16  BlockSize;      ///< units of 256 bytes
  UINT16  BlockCount;
  UINT16  BlockMapEnd;    ///< always 0xFFFF
} FLASH_DEVICE_INFO;

typedef struct {
  UINT32             DeviceType;
  FLASH_DEVICE_INFO  DeviceInfo;
  VOID               *DeviceConfig;
} FLASH_DEVICE;

/// LPC parts: identifier address (and type-2 command address), the two
/// unlock-cycle addresses of type 1. Memory-mapped flash addresses.
typedef struct {
  UINT64  IdAddress;
  UINT64  Command1Address;
  UINT64  Command2Address;
} LPC_FLASH_CONFIG;

/// Flags word of an SPI part.
#define SPI_FLAG_WRITE_STATUS_PREFIX_50  BIT0   ///< VSCC bit 3
#define SPI_FLAG_64_BYTE_GRANULARITY     BIT3   ///< VSCC bit 2
#define SPI_FLAG_ID_LENGTH_SHIFT         4
#define SPI_FLAG_ID_LENGTH_MASK          (0x7U << 4)
#define SPI_FLAG_NO_PREFIX_VSCC          BIT10

#define SPI_OPCODE_READ_ID       0
#define SPI_OPCODE_ERASE         1
#define SPI_OPCODE_PROGRAM       2
#define SPI_OPCODE_WRITE_STATUS  3
#define SPI_OPCODE_READ          4
#define SPI_OPCODE_READ_STATUS   5

typedef struct {
  UINT8   Opcode[8];
  UINT16  OpcodeType;
  UINT8   PrefixOpcode[2];
  UINT32  Flags;
  UINT8   Reserved[4];
  UINT32  FlashSize;
  UINT32  EraseBlockSize;
  UINT32  Reserved2;
} SPI_FLASH_CONFIG;

#pragma pack(1)
/// gFlashDeviceInfoPcdGuid value (16 bytes).
typedef struct {
  UINT32  DeviceType;
  UINT32  Id;
  UINT32  ExtId;
  UINT16  BlockSize;
  UINT16  BlockCount;
} FLASH_DEVICE_INFO_VALUE;

/// gFlashDeviceConfigPcdGuid value of an SPI part (40 bytes).
typedef struct {
  UINT32  ValueSize;
  UINT8   Opcode[8];
  UINT16  OpcodeType;
  UINT8   PrefixOpcode[2];
  UINT8   FlagBytes[7];
  UINT8   Unused;
  UINT8   Carried[4];
  UINT32  DeviceSize;
  UINT32  EraseBlockSize;
  UINT32  SecondSize;
} SPI_FLASH_CONFIG_VALUE;

/// gFlashDeviceConfigPcdGuid value of an LPC part (28 bytes).
typedef struct {
  UINT32            ValueSize;
  LPC_FLASH_CONFIG  Config;
} LPC_FLASH_CONFIG_VALUE;
#pragma pack()

static_assert (sizeof (FLASH_DEVICE_INFO_VALUE) == 16, "part info value is 16 bytes");
static_assert (sizeof (SPI_FLASH_CONFIG_VALUE) == SPI_CONFIG_VALUE_SIZE, "SPI value is 40 bytes");
static_assert (OFFSET_OF (SPI_FLASH_CONFIG_VALUE, FlagBytes) == 16, "flag bytes at 16");
static_assert (OFFSET_OF (SPI_FLASH_CONFIG_VALUE, EraseBlockSize) == 32, "erase size at 32");
static_assert (sizeof (LPC_FLASH_CONFIG_VALUE) == LPC_CONFIG_VALUE_SIZE, "LPC value is 28 bytes");

/// Staging record of one candidate part.
typedef struct {
  UINT32                   Size;
  VOID                     *DeviceConfig;
  FLASH_DEVICE_INFO_VALUE  Info;
  CHAR8                    VendorName[FLASH_NAME_LENGTH];
  CHAR8                    DeviceName[FLASH_NAME_LENGTH];
} FLASH_DEVICE_PCD_RECORD;

extern EFI_GUID  gFlashDeviceInfoPcdGuid;
extern EFI_GUID  gFlashDeviceConfigPcdGuid;
extern EFI_GUID  gFlashDeviceVendorNamePcdGuid;
extern EFI_GUID  gFlashDevicePartNamePcdGuid;

#endif // FIRMWARE_FLASH_DEVICE_H_
