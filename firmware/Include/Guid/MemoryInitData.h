/** @file
  The memory-initialisation data HOB: built by the memory initialisation (a
  GUID HOB named gMemoryInitDataHobGuid), read by the memory-size report in
  PEI and the memory description in DXE; and the training-data HOB
  (gMemoryNvDataHobGuid) with its flash record.

  The layout differs between the board variants; the offsets below count
  from the start of the HOB's data, right behind the 24-byte GUID HOB
  header. BOARD_VARIANT selects MEMORY_INIT_DATA and the plain offset names;
  host code that handles both variants uses the _V1 / _V2 names.
**/
#ifndef FIRMWARE_GUID_MEMORY_INIT_DATA_H_
#define FIRMWARE_GUID_MEMORY_INIT_DATA_H_

#include <Base.h>

#define MEMORY_INIT_DATA_HOB_GUID \
  { 0xF8870015, 0x6994, 0x4B98, { 0x95, 0xA2, 0xBD, 0x56, 0xDA, 0x91, 0xC0, 0x7F } }

extern EFI_GUID  gMemoryInitDataHobGuid;

///
/// Total installed memory: a UINT32 count of 64 MB units.
///
#define MEMORY_INIT_DATA_TOTAL_MEMORY_OFFSET_V1  21906
#define MEMORY_INIT_DATA_TOTAL_MEMORY_OFFSET_V2  21903
#define MEMORY_INIT_DATA_UNIT_MB_SHIFT           6       ///< one unit is 64 MB

#pragma pack(1)

typedef struct {
  UINT8   Reserved0[MEMORY_INIT_DATA_TOTAL_MEMORY_OFFSET_V1];
  UINT32  TotalMemory;        ///< 64 MB units
} MEMORY_INIT_DATA_V1;

typedef struct {
  UINT8   Reserved0[MEMORY_INIT_DATA_TOTAL_MEMORY_OFFSET_V2];
  UINT32  TotalMemory;        ///< 64 MB units
} MEMORY_INIT_DATA_V2;

#pragma pack()

static_assert (OFFSET_OF (MEMORY_INIT_DATA_V1, TotalMemory) == MEMORY_INIT_DATA_TOTAL_MEMORY_OFFSET_V1, "v1 count");
static_assert (OFFSET_OF (MEMORY_INIT_DATA_V2, TotalMemory) == MEMORY_INIT_DATA_TOTAL_MEMORY_OFFSET_V2, "v2 count");

///
/// The fields the memory description reads (offsets from the start of the
/// HOB's data). The speed follows the total; the node records, the per-DIMM
/// fields and the per-channel topology values are at the same place in both
/// variants.
///
#define MEMORY_INIT_DATA_SPEED_OFFSET_V1        21910   ///< UINT16, MHz
#define MEMORY_INIT_DATA_SPEED_OFFSET_V2        21907
#define MEMORY_INIT_DATA_NODE_SIZE              2447    ///< node n starts at 2447 * n
#define MEMORY_INIT_DATA_MAX_NODES              4
#define MEMORY_INIT_DATA_CHANNELS_PER_NODE      2
#define MEMORY_INIT_DATA_MAX_DIMMS_PER_CHANNEL  3
#define MEMORY_INIT_DATA_NODE_ENABLED           290     ///< node + 290, UINT8
#define MEMORY_INIT_DATA_NODE_DIMM_TYPE         293     ///< 0 registered, 1 unbuffered, 9 load-reduced
#define MEMORY_INIT_DATA_NODE_DDR_TYPE          294     ///< UINT16: 11 DDR3, 12 DDR4
#define MEMORY_INIT_DATA_NODE_VOLTAGE           297     ///< 0 1.5 V, 2 1.35 V, 3 1.2 V, 4 1.25 V
#define MEMORY_INIT_DATA_CHANNEL_STRIDE         464     ///< channel c of a node: + 464 * c
#define MEMORY_INIT_DATA_CHANNEL_ENABLED        317     ///< node + 317 + 464 * c, UINT8
#define MEMORY_INIT_DATA_DIMM_STRIDE            77      ///< DIMM d of a channel: + 77 * d
/// A DIMM slot: slot = node + 464 * c + 77 * d; the fields below add to it.
#define MEMORY_INIT_DATA_DIMM_PRESENT           550     ///< UINT8
#define MEMORY_INIT_DATA_DIMM_RANKS             552     ///< UINT8
#define MEMORY_INIT_DATA_DIMM_WIDTH             557     ///< bits 2:0 width code (8 << code), bit 3 ECC
#define MEMORY_INIT_DATA_DIMM_MANUFACTURER      560     ///< UINT16
#define MEMORY_INIT_DATA_DIMM_SIZE              570     ///< UINT16, 64 MB units
#define MEMORY_INIT_DATA_DIMM_TCK_FS            572     ///< UINT32, cycle time in femtoseconds
#define MEMORY_INIT_DATA_DIMM_DDR3_PART         580     ///< 18 bytes
#define MEMORY_INIT_DATA_DIMM_PART              598     ///< 20 bytes (other generations)
#define MEMORY_INIT_DATA_DIMM_SERIAL            618     ///< 4 bytes
#define MEMORY_INIT_DATA_DIMM_DDR3_VOLTAGE      626     ///< UINT8, bits 2:0
/// Per-channel value of the topology record: 20345 + 96 * socket + 23 * channel.
#define MEMORY_INIT_DATA_TOPOLOGY_VALUE         20345
#define MEMORY_INIT_DATA_TOPOLOGY_SOCKET_STRIDE 96
#define MEMORY_INIT_DATA_TOPOLOGY_CHANNEL_STRIDE 23
/// Bytes of the HOB's data (the last field and its width, rounded up).
#define MEMORY_INIT_DATA_SIZE                   21912

static_assert (MEMORY_INIT_DATA_SPEED_OFFSET_V1 + 2 <= MEMORY_INIT_DATA_SIZE, "speed inside the data");
static_assert ((MEMORY_INIT_DATA_MAX_NODES - 1) * MEMORY_INIT_DATA_NODE_SIZE
               + (MEMORY_INIT_DATA_CHANNELS_PER_NODE - 1) * MEMORY_INIT_DATA_CHANNEL_STRIDE
               + (MEMORY_INIT_DATA_MAX_DIMMS_PER_CHANNEL - 1) * MEMORY_INIT_DATA_DIMM_STRIDE
               + MEMORY_INIT_DATA_DIMM_DDR3_VOLTAGE < MEMORY_INIT_DATA_TOPOLOGY_VALUE, "slots below the topology values");

///
/// The memory controller's training data (NVDATA) the memory initialisation
/// leaves for the flash save in DXE: a GUID HOB gMemoryNvDataHobGuid whose
/// data is MEMORY_NVDATA_HOB. The initialisation of the next boot reuses the
/// flash record when its CRC holds.
///
#define MEMORY_NVDATA_HOB_GUID \
  { 0x80DBD530, 0xB74C, 0x4F11, { 0x8C, 0x03, 0x41, 0x86, 0x65, 0x53, 0x28, 0x31 } }

extern EFI_GUID  gMemoryNvDataHobGuid;

#pragma pack(1)
typedef struct {
  UINT32  Size;               ///< bytes of training data
  UINT64  Address;            ///< where they are
} MEMORY_NVDATA_HOB;

/// The flash record at MEMORY_NVDATA_FLASH_ADDRESS: a CRC-16 (polynomial
/// 0x1021, initial 0, MSB first, no final XOR) over the last min(Size, 4096)
/// data bytes, the size, then the data.
typedef struct {
  UINT16  Crc;
  UINT32  Size;
  // UINT8 Data[Size];
} MEMORY_NVDATA_FLASH_RECORD;
#pragma pack()

#define MEMORY_NVDATA_FLASH_ADDRESS    0xFFD4F000u
#define MEMORY_NVDATA_FLASH_AREA_END   0xFFD7EFFFu   ///< last byte of the area
#define MEMORY_NVDATA_CRC_SPAN         4096

static_assert (sizeof (MEMORY_NVDATA_HOB) == 12, "NV data HOB");
static_assert (sizeof (MEMORY_NVDATA_FLASH_RECORD) == 6, "NV data record header");

#if defined (BOARD_VARIANT) && (BOARD_VARIANT == 2)
typedef MEMORY_INIT_DATA_V2  MEMORY_INIT_DATA;
#define MEMORY_INIT_DATA_TOTAL_MEMORY_OFFSET  MEMORY_INIT_DATA_TOTAL_MEMORY_OFFSET_V2
#define MEMORY_INIT_DATA_SPEED_OFFSET         MEMORY_INIT_DATA_SPEED_OFFSET_V2
#elif defined (BOARD_VARIANT) && (BOARD_VARIANT == 1)
typedef MEMORY_INIT_DATA_V1  MEMORY_INIT_DATA;
#define MEMORY_INIT_DATA_TOTAL_MEMORY_OFFSET  MEMORY_INIT_DATA_TOTAL_MEMORY_OFFSET_V1
#define MEMORY_INIT_DATA_SPEED_OFFSET         MEMORY_INIT_DATA_SPEED_OFFSET_V1
#endif

#endif // FIRMWARE_GUID_MEMORY_INIT_DATA_H_
