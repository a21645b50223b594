/** @file
  The "$VSS" variable store: a 16-byte store header, then variables of a
  60-byte header, the CHAR16 name and the data, each right behind the
  previous one with no alignment. The store lives behind the header of the
  NV-storage firmware volume, and a copy may travel to PEI in a GUID HOB.

  Header rules shared by every reader and writer of the store:
  - a header is valid when StartId is 0x55AA and NameSize + DataSize + 16
    (32-bit sum) is at most 0xE000; a walk stops at the first invalid one;
  - name and data sizes count as 0 when State is 0xFF or NameSize, DataSize
    or Attributes is 0xFFFFFFFF;
  - only VSS_STATE_ADDED (live) and VSS_STATE_ADDED_DELETING (live, being
    replaced) count; a 0x3F copy wins over a 0x3E copy of the same
    variable.
  States only clear bits, so a flash part can step a variable through them
  with single-byte programs: 0xFF (space) -> 0x7F (header and body written)
  -> 0x3F (added) -> 0x3E (being replaced) -> 0x3C (deleted).
**/
#ifndef FIRMWARE_GUID_VARIABLE_STORE_FORMAT_H_
#define FIRMWARE_GUID_VARIABLE_STORE_FORMAT_H_

#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiMultiPhase.h>

#define EFI_AUTHENTICATED_VARIABLE_GUID \
  { 0xAAF32C78, 0x947B, 0x439A, { 0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92 } }
#define EFI_VARIABLE_INDEX_TABLE_GUID \
  { 0x8CFDB8C8, 0xD6B2, 0x40F3, { 0x8E, 0x97, 0x02, 0x30, 0x7C, 0xC9, 0x8B, 0x7C } }

#define VSS_STORE_SIGNATURE          0x53535624U   ///< "$VSS"
#define VSS_STORE_FORMATTED          0x5A
#define VSS_STORE_HEALTHY            0xFE
#define VSS_STORE_SIZE_NONE          0xFFFFFFFFU
#define VSS_VARIABLE_START_ID        0x55AA
#define VSS_HEADER_SIZE_LIMIT        0xE000U       ///< NameSize + DataSize + 16 at most this

#define VSS_STATE_ERASED             0xFF
#define VSS_STATE_HEADER_VALID_ONLY  0x7F
#define VSS_STATE_ADDED              0x3F
#define VSS_STATE_ADDED_DELETING     0x3E
#define VSS_STATE_DELETED            0x3C

#pragma pack(1)
typedef struct {
  UINT32  Signature;      ///< "$VSS"
  UINT32  Size;           ///< store bytes, header included; 0xFFFFFFFF: no store
  UINT8   Format;         ///< 0x5A
  UINT8   State;          ///< 0xFE
  UINT8   Reserved[6];
} VSS_STORE_HEADER;

typedef struct {
  UINT16    StartId;        ///< 0x55AA
  UINT8     State;
  UINT8     Reserved;
  UINT32    Attributes;
  UINT64    MonotonicCount;
  EFI_TIME  TimeStamp;
  UINT32    PubKeyIndex;
  UINT32    NameSize;       ///< bytes, terminator included
  UINT32    DataSize;
  EFI_GUID  VendorGuid;
} VSS_AUTH_VARIABLE_HEADER;

/// Positions of the flash store's live variables, kept by the PEI reader.
#define VARIABLE_INDEX_TABLE_MAX  122
typedef struct {
  UINT16  Count;
  UINT16  Complete;
  UINT32  EndAddress;
  UINT32  StartAddress;
  UINT32  Offsets[VARIABLE_INDEX_TABLE_MAX];
} VARIABLE_INDEX_TABLE;
#pragma pack()

static_assert (sizeof (VSS_STORE_HEADER) == 16, "store header");
static_assert (sizeof (VSS_AUTH_VARIABLE_HEADER) == 60, "variable header");
static_assert (__builtin_offsetof (VSS_AUTH_VARIABLE_HEADER, Attributes) == 4, "attributes");
static_assert (__builtin_offsetof (VSS_AUTH_VARIABLE_HEADER, TimeStamp) == 16, "time stamp");
static_assert (__builtin_offsetof (VSS_AUTH_VARIABLE_HEADER, NameSize) == 36, "name size");
static_assert (__builtin_offsetof (VSS_AUTH_VARIABLE_HEADER, VendorGuid) == 44, "vendor");
static_assert (sizeof (VARIABLE_INDEX_TABLE) == 500, "index table");

extern EFI_GUID  gEfiAuthenticatedVariableGuid;
extern EFI_GUID  gEfiVariableIndexTableGuid;

#endif // FIRMWARE_GUID_VARIABLE_STORE_FORMAT_H_
