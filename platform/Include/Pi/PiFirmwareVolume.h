/** @file
  Firmware volume layout: the volume header with its block map, the optional
  extended header, the volume attribute bits and the GUIDs of the file systems
  and volumes that this board's flash carries.

  Flash format, little-endian, byte-packed.
**/
#ifndef PLATFORM_PI_FIRMWARE_VOLUME_H_
#define PLATFORM_PI_FIRMWARE_VOLUME_H_

#include <Base.h>

typedef UINT32  EFI_FVB_ATTRIBUTES_2;

//
// Volume attributes (EFI_FVB_ATTRIBUTES_2).
//
#define EFI_FVB2_READ_DISABLED_CAP   0x00000001U
#define EFI_FVB2_READ_ENABLED_CAP    0x00000002U
#define EFI_FVB2_READ_STATUS         0x00000004U
#define EFI_FVB2_WRITE_DISABLED_CAP  0x00000008U
#define EFI_FVB2_WRITE_ENABLED_CAP   0x00000010U
#define EFI_FVB2_WRITE_STATUS        0x00000020U
#define EFI_FVB2_LOCK_CAP            0x00000040U
#define EFI_FVB2_LOCK_STATUS         0x00000080U
#define EFI_FVB2_STICKY_WRITE        0x00000200U
#define EFI_FVB2_MEMORY_MAPPED       0x00000400U
#define EFI_FVB2_ERASE_POLARITY      0x00000800U
#define EFI_FVB2_READ_LOCK_CAP       0x00001000U
#define EFI_FVB2_READ_LOCK_STATUS    0x00002000U
#define EFI_FVB2_WRITE_LOCK_CAP      0x00004000U
#define EFI_FVB2_WRITE_LOCK_STATUS   0x00008000U
#define EFI_FVB2_ALIGNMENT           0x001F0000U
#define EFI_FVB2_WEAK_ALIGNMENT      0x80000000U

/// Alignment field value for a volume aligned to 2^Log2 bytes.
#define EFI_FVB2_ALIGNMENT_LOG2(Log2)  (((UINT32)(Log2) << 16) & EFI_FVB2_ALIGNMENT)
#define EFI_FVB2_ALIGNMENT_1         0x00000000U
#define EFI_FVB2_ALIGNMENT_8         0x00030000U
#define EFI_FVB2_ALIGNMENT_16        0x00040000U
#define EFI_FVB2_ALIGNMENT_4K        0x000C0000U
#define EFI_FVB2_ALIGNMENT_64K       0x00100000U

/// The attribute bits a caller may change through SetAttributes.
#define EFI_FVB2_STATUS_BITS  (EFI_FVB2_READ_STATUS | EFI_FVB2_WRITE_STATUS | EFI_FVB2_LOCK_STATUS)

#pragma pack(1)

///
/// One run of equal-sized blocks. A volume's block map ends with {0, 0}.
///
typedef struct {
  UINT32  NumBlocks;
  UINT32  Length;
} EFI_FV_BLOCK_MAP_ENTRY;

///
/// Volume header. HeaderLength covers the block map including its {0, 0}
/// terminator; Checksum makes the 16-bit sum of the HeaderLength bytes zero.
///
typedef struct {
  UINT8                   ZeroVector[16];
  EFI_GUID                FileSystemGuid;
  UINT64                  FvLength;
  UINT32                  Signature;
  EFI_FVB_ATTRIBUTES_2    Attributes;
  UINT16                  HeaderLength;
  UINT16                  Checksum;
  UINT16                  ExtHeaderOffset;
  UINT8                   Reserved[1];
  UINT8                   Revision;
  EFI_FV_BLOCK_MAP_ENTRY  BlockMap[1];
} EFI_FIRMWARE_VOLUME_HEADER;

///
/// Extended header, found at ExtHeaderOffset from the volume start; names the
/// volume and is followed by ExtHeaderSize - 20 bytes of entries.
///
typedef struct {
  EFI_GUID  FvName;
  UINT32    ExtHeaderSize;
} EFI_FIRMWARE_VOLUME_EXT_HEADER;

typedef struct {
  UINT16  ExtEntrySize;
  UINT16  ExtEntryType;
} EFI_FIRMWARE_VOLUME_EXT_ENTRY;

typedef struct {
  EFI_FIRMWARE_VOLUME_EXT_ENTRY  Hdr;
  UINT32                         UsedSize;
} EFI_FIRMWARE_VOLUME_EXT_ENTRY_USED_SIZE_TYPE;

#pragma pack()

#define EFI_FVH_SIGNATURE  SIGNATURE_32 ('_', 'F', 'V', 'H')
#define EFI_FVH_REVISION   0x02

#define EFI_FV_EXT_TYPE_OEM_TYPE   0x01
#define EFI_FV_EXT_TYPE_GUID_TYPE  0x02
#define EFI_FV_EXT_TYPE_USED_SIZE_TYPE  0x03

static_assert (sizeof (EFI_FV_BLOCK_MAP_ENTRY) == 8, "block map entry");
static_assert (sizeof (EFI_FIRMWARE_VOLUME_HEADER) == 64, "volume header with one block map entry");
static_assert (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid) == 16, "FileSystemGuid");
static_assert (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 32, "FvLength");
static_assert (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, Signature) == 40, "Signature");
static_assert (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, Attributes) == 44, "Attributes");
static_assert (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 48, "HeaderLength");
static_assert (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, Checksum) == 50, "Checksum");
static_assert (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 52, "ExtHeaderOffset");
static_assert (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, Revision) == 55, "Revision");
static_assert (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 56, "BlockMap");
static_assert (sizeof (EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20, "extended header");
static_assert (sizeof (EFI_FIRMWARE_VOLUME_EXT_ENTRY) == 4, "extended entry");

//
// File system of volumes that hold FFS files.
//
#define EFI_FIRMWARE_FILE_SYSTEM2_GUID \
  { 0x8C8CE578, 0x8A3D, 0x4F1C, { 0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3 } }

//
// File system of FFS volumes that may hold files above 16 MiB.
//
#define EFI_FIRMWARE_FILE_SYSTEM3_GUID \
  { 0x5473C07A, 0x3DCB, 0x4DCA, { 0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A } }

//
// The NV-storage volume: variable store and fault-tolerant-write areas.
//
#define EFI_SYSTEM_NV_DATA_FV_GUID \
  { 0xFFF12B8D, 0x7696, 0x4C8B, { 0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50 } }

#endif // PLATFORM_PI_FIRMWARE_VOLUME_H_
