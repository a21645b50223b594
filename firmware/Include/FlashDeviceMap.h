/** @file
  Flash device map: the "VFDM" region table the image build places in the
  BIOS image. Firmware of the second board variant finds its regions through
  it; the integrity check verifies the entries' digests.
**/
#ifndef FIRMWARE_FLASH_DEVICE_MAP_H_
#define FIRMWARE_FLASH_DEVICE_MAP_H_

#include <Uefi.h>

#define FLASH_DEVICE_MAP_SIGNATURE        SIGNATURE_32 ('V', 'F', 'D', 'M')
#define FLASH_DEVICE_MAP_HEADER_LENGTH_V1 20
#define FLASH_DEVICE_MAP_HEADER_LENGTH_V2 28
#define FLASH_DEVICE_MAP_CHECKSUM_SPAN    28      ///< bytes the lookups sum, whatever HeaderLength says
#define FLASH_DEVICE_MAP_ENTRY_SIZE       84
#define FLASH_DEVICE_MAP_HASH_SHA256      0
#define FLASH_DEVICE_MAP_FD_BASE          0xFF800000ULL

#define FLASH_DEVICE_MAP_ATTRIBUTE_V2     BIT0    ///< set in every second-variant entry; nobody tests it
#define FLASH_DEVICE_MAP_ATTRIBUTE_HIDDEN BIT1    ///< entry invisible to every lookup

/// Where the map sits in the images the flash tools carry.
#define FLASH_DEVICE_MAP_ADDRESS_V1       0xFFDA4000ULL
#define FLASH_DEVICE_MAP_ADDRESS_V2       0xFFD3D000ULL

/// Variable-store RegionId words.
#define FDM_STORE_ID_NV_STORAGE           0xFFFF
#define FDM_STORE_ID_FACTORY_COPY         0x8000
#define FDM_STORE_FLAGS_LIMIT             0x8000  ///< Flags at or above: never a variable store of the lookup

#pragma pack(1)
typedef struct {
  UINT32  Signature;
  UINT32  Size;
  UINT32  HeaderLength;
  UINT32  EntrySize;
  UINT8   HashType;
  UINT8   Reserved[2];
  UINT8   Checksum;
  UINT64  FdBaseAddress;      ///< 28-byte headers only
} FLASH_DEVICE_MAP_HEADER;

typedef struct {
  EFI_GUID  RegionType;
  UINT8     RegionId[16];
  UINT64    RegionOffset;
  UINT64    RegionSize;
  UINT32    Attributes;
  UINT8     Digest[32];        ///< EntrySize - 52 bytes in general
} FLASH_DEVICE_MAP_ENTRY;

typedef struct {
  UINT16  SkuId;
  UINT16  StoreId;
  UINT16  Flags;
  UINT8   Zero[10];
} FDM_VARIABLE_STORE_ID;
#pragma pack()

static_assert (sizeof (FLASH_DEVICE_MAP_HEADER) == 28, "map header is 28 bytes");
static_assert (OFFSET_OF (FLASH_DEVICE_MAP_HEADER, HashType) == 16, "HashType at 16");
static_assert (OFFSET_OF (FLASH_DEVICE_MAP_HEADER, Checksum) == 19, "Checksum at 19");
static_assert (OFFSET_OF (FLASH_DEVICE_MAP_HEADER, FdBaseAddress) == 20, "FdBaseAddress at 20");
static_assert (sizeof (FLASH_DEVICE_MAP_ENTRY) == FLASH_DEVICE_MAP_ENTRY_SIZE, "entry is 84 bytes");
static_assert (OFFSET_OF (FLASH_DEVICE_MAP_ENTRY, RegionOffset) == 32, "RegionOffset at 32");
static_assert (OFFSET_OF (FLASH_DEVICE_MAP_ENTRY, Attributes) == 48, "Attributes at 48");
static_assert (OFFSET_OF (FLASH_DEVICE_MAP_ENTRY, Digest) == 52, "Digest at 52");
static_assert (sizeof (FDM_VARIABLE_STORE_ID) == 16, "variable-store RegionId is 16 bytes");

/// Setting that holds the map's address (UINT64, dynamic-ex).
#define PCD_FLASH_DEVICE_MAP_BASE_TOKEN   0x30000017

extern EFI_GUID  gPlatformDynamicExTokenSpaceGuid;
extern EFI_GUID  gFdmRegionTypeFvGuid;
extern EFI_GUID  gFdmRegionTypeBvdtGuid;
extern EFI_GUID  gFdmRegionTypeMicrocodeGuid;
extern EFI_GUID  gFdmRegionTypeVariableStoreGuid;
extern EFI_GUID  gFdmRegionTypeVariableDefaultsGuid;
extern EFI_GUID  gFdmRegionTypeDeviceMapGuid;
extern EFI_GUID  gFdmRegionTypeDmiGuid;
extern EFI_GUID  gFdmRegionTypeGpnvGuid;
extern EFI_GUID  gFdmRegionTypeFtwWorkingGuid;
extern EFI_GUID  gFdmRegionTypeFtwSpareGuid;
extern EFI_GUID  gFdmRegionTypeUnsignedDataGuid;
extern EFI_GUID  gFdmRegionTypeOemActivationGuid;
extern EFI_GUID  gFdmRegionTypeReservedGuid;
extern EFI_GUID  gFdmRegionTypeReserved2Guid;

#endif // FIRMWARE_FLASH_DEVICE_MAP_H_
