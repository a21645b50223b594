/** @file
  The memory-initialisation data HOB: built by the memory initialisation (a
  GUID HOB named gMemoryInitDataHobGuid), read by the memory-size report in
  PEI and the memory description in DXE.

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

#if defined (BOARD_VARIANT) && (BOARD_VARIANT == 2)
typedef MEMORY_INIT_DATA_V2  MEMORY_INIT_DATA;
#define MEMORY_INIT_DATA_TOTAL_MEMORY_OFFSET  MEMORY_INIT_DATA_TOTAL_MEMORY_OFFSET_V2
#elif defined (BOARD_VARIANT) && (BOARD_VARIANT == 1)
typedef MEMORY_INIT_DATA_V1  MEMORY_INIT_DATA;
#define MEMORY_INIT_DATA_TOTAL_MEMORY_OFFSET  MEMORY_INIT_DATA_TOTAL_MEMORY_OFFSET_V1
#endif

#endif // FIRMWARE_GUID_MEMORY_INIT_DATA_H_
