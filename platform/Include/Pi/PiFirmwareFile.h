/** @file
  Firmware file system (FFS) layout: file headers, file types, attributes and
  states, and the section headers that make up a file's body.

  Flash format, little-endian, byte-packed.
**/
#ifndef PLATFORM_PI_FIRMWARE_FILE_H_
#define PLATFORM_PI_FIRMWARE_FILE_H_

#include <Base.h>

typedef UINT8  EFI_FV_FILETYPE;
typedef UINT8  EFI_FFS_FILE_ATTRIBUTES;
typedef UINT8  EFI_FFS_FILE_STATE;
typedef UINT8  EFI_SECTION_TYPE;

//
// File types.
//
#define EFI_FV_FILETYPE_ALL                    0x00
#define EFI_FV_FILETYPE_RAW                    0x01
#define EFI_FV_FILETYPE_FREEFORM               0x02
#define EFI_FV_FILETYPE_SECURITY_CORE          0x03
#define EFI_FV_FILETYPE_PEI_CORE               0x04
#define EFI_FV_FILETYPE_DXE_CORE               0x05
#define EFI_FV_FILETYPE_PEIM                   0x06
#define EFI_FV_FILETYPE_DRIVER                 0x07
#define EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER   0x08
#define EFI_FV_FILETYPE_APPLICATION            0x09
#define EFI_FV_FILETYPE_MM                     0x0A
#define EFI_FV_FILETYPE_SMM                    EFI_FV_FILETYPE_MM
#define EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE  0x0B
#define EFI_FV_FILETYPE_COMBINED_MM_DXE        0x0C
#define EFI_FV_FILETYPE_COMBINED_SMM_DXE       EFI_FV_FILETYPE_COMBINED_MM_DXE
#define EFI_FV_FILETYPE_MM_CORE                0x0D
#define EFI_FV_FILETYPE_SMM_CORE               EFI_FV_FILETYPE_MM_CORE
#define EFI_FV_FILETYPE_MM_STANDALONE          0x0E
#define EFI_FV_FILETYPE_MM_CORE_STANDALONE     0x0F
#define EFI_FV_FILETYPE_OEM_MIN                0xC0
#define EFI_FV_FILETYPE_OEM_MAX                0xDF
#define EFI_FV_FILETYPE_DEBUG_MIN              0xE0
#define EFI_FV_FILETYPE_DEBUG_MAX              0xEF
#define EFI_FV_FILETYPE_FFS_MIN                0xF0
#define EFI_FV_FILETYPE_FFS_MAX                0xFF
#define EFI_FV_FILETYPE_FFS_PAD                0xF0

//
// File attributes.
//
#define FFS_ATTRIB_LARGE_FILE          0x01
#define FFS_ATTRIB_DATA_ALIGNMENT_2    0x02
#define FFS_ATTRIB_FIXED               0x04
#define FFS_ATTRIB_DATA_ALIGNMENT      0x38
#define FFS_ATTRIB_CHECKSUM            0x40

/// Data alignment field (bits 5:3) of a file whose data is aligned to
/// 1, 16, 128, 512, 1K, 4K, 32K or 64K bytes (codes 0 to 7).
#define FFS_ATTRIB_DATA_ALIGNMENT_CODE(Code)  ((UINT8)(((Code) & 7) << 3))

//
// File states. On a volume whose erase polarity is 1 the stored byte is the
// complement of the bits set so far.
//
#define EFI_FILE_HEADER_CONSTRUCTION   0x01
#define EFI_FILE_HEADER_VALID          0x02
#define EFI_FILE_DATA_VALID            0x04
#define EFI_FILE_MARKED_FOR_UPDATE     0x08
#define EFI_FILE_DELETED               0x10
#define EFI_FILE_HEADER_INVALID        0x20
#define EFI_FILE_ALL_STATE_BITS        (EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | \
                                        EFI_FILE_DATA_VALID | EFI_FILE_MARKED_FOR_UPDATE | \
                                        EFI_FILE_DELETED | EFI_FILE_HEADER_INVALID)

/// IntegrityCheck.Checksum.File of a file that carries no data checksum.
#define FFS_FIXED_CHECKSUM  0xAA

/// Largest size the 24-bit Size field can express.
#define FFS_MAX_SIZE_24BIT  0x00FFFFFFU

#pragma pack(1)

typedef union {
  struct {
    UINT8  Header;
    UINT8  File;
  } Checksum;
  UINT16  Checksum16;
} EFI_FFS_INTEGRITY_CHECK;

///
/// File header. Checksum.Header makes the header's byte sum zero with State
/// and Checksum.File counted as zero. Size includes the header.
///
typedef struct {
  EFI_GUID                 Name;
  EFI_FFS_INTEGRITY_CHECK  IntegrityCheck;
  EFI_FV_FILETYPE          Type;
  EFI_FFS_FILE_ATTRIBUTES  Attributes;
  UINT8                    Size[3];
  EFI_FFS_FILE_STATE       State;
} EFI_FFS_FILE_HEADER;

///
/// Header of a file with FFS_ATTRIB_LARGE_FILE: Size is zero and the real
/// size, header included, is ExtendedSize.
///
typedef struct {
  EFI_GUID                 Name;
  EFI_FFS_INTEGRITY_CHECK  IntegrityCheck;
  EFI_FV_FILETYPE          Type;
  EFI_FFS_FILE_ATTRIBUTES  Attributes;
  UINT8                    Size[3];
  EFI_FFS_FILE_STATE       State;
  UINT64                   ExtendedSize;
} EFI_FFS_FILE_HEADER2;

///
/// Section header. Size includes the header; a Size of 0xFFFFFF means the
/// extended form with the real size in ExtendedSize.
///
typedef struct {
  UINT8             Size[3];
  EFI_SECTION_TYPE  Type;
} EFI_COMMON_SECTION_HEADER;

typedef struct {
  UINT8             Size[3];
  EFI_SECTION_TYPE  Type;
  UINT32            ExtendedSize;
} EFI_COMMON_SECTION_HEADER2;

typedef struct {
  EFI_COMMON_SECTION_HEADER  CommonHeader;
  UINT32                     UncompressedLength;
  UINT8                      CompressionType;
} EFI_COMPRESSION_SECTION;

typedef struct {
  EFI_COMMON_SECTION_HEADER  CommonHeader;
  EFI_GUID                   SectionDefinitionGuid;
  UINT16                     DataOffset;
  UINT16                     Attributes;
} EFI_GUID_DEFINED_SECTION;

typedef struct {
  EFI_COMMON_SECTION_HEADER  CommonHeader;
  EFI_GUID                   SubTypeGuid;
} EFI_FREEFORM_SUBTYPE_GUID_SECTION;

typedef struct {
  EFI_COMMON_SECTION_HEADER  CommonHeader;
  UINT16                     BuildNumber;
} EFI_VERSION_SECTION;

#pragma pack()

//
// Section types.
//
#define EFI_SECTION_ALL                    0x00
#define EFI_SECTION_COMPRESSION            0x01
#define EFI_SECTION_GUID_DEFINED           0x02
#define EFI_SECTION_DISPOSABLE             0x03
#define EFI_SECTION_PE32                   0x10
#define EFI_SECTION_PIC                    0x11
#define EFI_SECTION_TE                     0x12
#define EFI_SECTION_DXE_DEPEX              0x13
#define EFI_SECTION_VERSION                0x14
#define EFI_SECTION_USER_INTERFACE         0x15
#define EFI_SECTION_COMPATIBILITY16        0x16
#define EFI_SECTION_FIRMWARE_VOLUME_IMAGE  0x17
#define EFI_SECTION_FREEFORM_SUBTYPE_GUID  0x18
#define EFI_SECTION_RAW                    0x19
#define EFI_SECTION_PEI_DEPEX              0x1B
#define EFI_SECTION_MM_DEPEX               0x1C
#define EFI_SECTION_SMM_DEPEX              EFI_SECTION_MM_DEPEX

#define EFI_NOT_COMPRESSED         0x00
#define EFI_STANDARD_COMPRESSION   0x01

#define EFI_GUIDED_SECTION_PROCESSING_REQUIRED  0x01
#define EFI_GUIDED_SECTION_AUTH_STATUS_VALID    0x02

static_assert (sizeof (EFI_FFS_INTEGRITY_CHECK) == 2, "integrity check");
static_assert (sizeof (EFI_FFS_FILE_HEADER) == 24, "file header");
static_assert (OFFSET_OF (EFI_FFS_FILE_HEADER, IntegrityCheck) == 16, "IntegrityCheck");
static_assert (OFFSET_OF (EFI_FFS_FILE_HEADER, Type) == 18, "Type");
static_assert (OFFSET_OF (EFI_FFS_FILE_HEADER, Attributes) == 19, "Attributes");
static_assert (OFFSET_OF (EFI_FFS_FILE_HEADER, Size) == 20, "Size");
static_assert (OFFSET_OF (EFI_FFS_FILE_HEADER, State) == 23, "State");
static_assert (sizeof (EFI_FFS_FILE_HEADER2) == 32, "large file header");
static_assert (OFFSET_OF (EFI_FFS_FILE_HEADER2, ExtendedSize) == 24, "ExtendedSize");
static_assert (sizeof (EFI_COMMON_SECTION_HEADER) == 4, "section header");
static_assert (sizeof (EFI_COMMON_SECTION_HEADER2) == 8, "large section header");
static_assert (sizeof (EFI_COMPRESSION_SECTION) == 9, "compression section");
static_assert (sizeof (EFI_GUID_DEFINED_SECTION) == 24, "GUID-defined section");
static_assert (sizeof (EFI_FREEFORM_SUBTYPE_GUID_SECTION) == 20, "sub-type GUID section");
static_assert (sizeof (EFI_VERSION_SECTION) == 6, "version section");

/// Size of a file or section from its 24-bit field.
#define FFS_SIZE_24(Size3)  ((UINT32)(Size3)[0] | ((UINT32)(Size3)[1] << 8) | ((UINT32)(Size3)[2] << 16))
#define IS_FFS_FILE2(FfsFileHeaderPtr) \
    ((((const EFI_FFS_FILE_HEADER *)(FfsFileHeaderPtr))->Attributes & FFS_ATTRIB_LARGE_FILE) == FFS_ATTRIB_LARGE_FILE)
#define FFS_FILE_SIZE(FfsFileHeaderPtr)  FFS_SIZE_24 (((const EFI_FFS_FILE_HEADER *)(FfsFileHeaderPtr))->Size)
#define FFS_FILE2_SIZE(FfsFileHeaderPtr) \
    ((UINT32)(((const EFI_FFS_FILE_HEADER2 *)(FfsFileHeaderPtr))->ExtendedSize))
#define IS_SECTION2(SectionHeaderPtr) \
    (FFS_SIZE_24 (((const EFI_COMMON_SECTION_HEADER *)(SectionHeaderPtr))->Size) == 0x00FFFFFFU)
#define SECTION_SIZE(SectionHeaderPtr)  FFS_SIZE_24 (((const EFI_COMMON_SECTION_HEADER *)(SectionHeaderPtr))->Size)
#define SECTION2_SIZE(SectionHeaderPtr) (((const EFI_COMMON_SECTION_HEADER2 *)(SectionHeaderPtr))->ExtendedSize)

//
// Name of the file that ends a boot volume at the top of the 4 GiB space.
//
#define EFI_FFS_VOLUME_TOP_FILE_GUID \
  { 0x1BA0062E, 0xC779, 0x4582, { 0x85, 0x66, 0x33, 0x6A, 0xE8, 0xF7, 0x8F, 0x09 } }

#endif // PLATFORM_PI_FIRMWARE_FILE_H_
