/** @file
  The engine's second family of ZAPCI calls:

  - EC flash: part size check (21h) and EC image hand-over (20h), in one
    call or in blocks, old and new block forms.
  - Secure hand-over of the signed image (48h, in place or through the BIOS
    command buffer), OEM secure flash (4Ch) and the factory copy (49h).
  - OEM extra data (41h/42h, with the PFAT queries), native ME update (32h)
    and the OEM password SMI.
  - Image checks by the BIOS (1Bh, 45h, 4Dh) and ROM selection (54h).

  Every wrapper takes its buffer from the SMI buffer allocator, tries up to
  SMIErrorRetryCount times with SMIErrorRetryDelay between attempts, and
  releases the buffer on every path.
**/
#ifndef FLASH_ENGINE_ZAPCI_CALLS2_H_
#define FLASH_ENGINE_ZAPCI_CALLS2_H_

#include <Uefi.h>
#include "ZapciCalls.h"

// ---------------------------------------------------------------------------
// EC flash (20h, 21h)
// ---------------------------------------------------------------------------

/// Used length of the EC image buffer (m_pbyEcImage, 2 MiB).
extern UINT32  EcSize;

#define EC_SUPPORT_SIGNATURE        "#BUFFER_"
#define EC_SUPPORT_RECORD_SIZE      52
#define EC_SUPPORT_MAX_SIZES        10
#define EC_ACTION_CONTINUE          0xEF
#define EC_CLOSING_BLOCK            0xEF
#define EC_ACTION_NONE              0
#define EC_ACTION_REBOOT            1
#define EC_ACTION_SHUTDOWN          5
/// ZAPCIVersion from which the new EC block form is used.
#define EC_NEW_FORM_ZAPCI_VERSION   0x1808
/// The block number travels in one byte.
#define EC_MAX_BLOCKS               256

INT32   SMI_EcIsSupport (IN UINT32 EcFileSize);
BOOLEAN SMI_EcWrite (IN UINT8 BlockNumber, IN UINT32 BlockSize, IN BOOLEAN IsLast);
BOOLEAN EcForceFlash (VOID);
BOOLEAN EcForceFlashWithPercentage (VOID);
BOOLEAN FlashEc (VOID);
BOOLEAN FlashEcWithoutProcess (VOID);

// ---------------------------------------------------------------------------
// Secure capsule (48h), OEM secure flash (4Ch), factory copy (49h)
// ---------------------------------------------------------------------------

#define CAPSULE_PIECE_SIZE          0x10000U
#define CAPSULE_TABLE_DESCRIPTORS   512
#define CAPSULE_TABLE_SIZE          0x2008U
/// Largest image the 64 KiB descriptor table can describe (32 MiB).
#define CAPSULE_TABLE_MAX_IMAGE     ((UINT64)CAPSULE_TABLE_DESCRIPTORS * CAPSULE_PIECE_SIZE)
#define CAPSULE_EXT_OFFSET          0x2008U
#define CAPSULE_83H_PAGES           0x13
#define CAPSULE_83H_TABLE_OFFSET    0x10000U
#define CAPSULE_83H_EXT_OFFSET      0x12008U
#define OEM_SECURE_DENIED_STATUS    DOVO_PERMISSION_DENY

#pragma pack(1)
typedef struct {
  UINT64  Length;
  UINT64  Address;
} CAPSULE_BLOCK_DESCRIPTOR;

typedef struct {
  UINT32                    Count;
  UINT32                    Reserved;
  CAPSULE_BLOCK_DESCRIPTOR  Descriptor[CAPSULE_TABLE_DESCRIPTORS];
} CAPSULE_BLOCK_TABLE;

typedef struct {
  CHAR8   Signature[4];     ///< "$EXT"; "$EXO" once the BIOS answered
  UINT32  Size;             ///< 9
  UINT8   Mode;
} CAPSULE_EXT_BLOCK;

typedef struct {
  CHAR8   Signature[4];     ///< "$RDI"
  UINT32  Size;             ///< 16
  UINT8   Type;             ///< 4
  UINT8   SubType;          ///< FEh
  UINT32  Reserved;
  UINT16  Result;           ///< bit 15: the BIOS does not know the type
} FACTORY_COPY_BLOCK;

typedef struct {
  UINT32  ImageSize;
  UINT8   Status;
  UINT8   BiosValue;
  UINT64  Image;
  UINT8   Flag0;
  UINT8   Flag1;
  UINT8   Flag2;
  UINT8   Denied;
  UINT8   Reserved;
} OEM_SECURE_REQUEST;
#pragma pack()

static_assert (sizeof (CAPSULE_BLOCK_DESCRIPTOR) == 16, "CAPSULE_BLOCK_DESCRIPTOR layout");
static_assert (sizeof (CAPSULE_BLOCK_TABLE) == CAPSULE_TABLE_SIZE, "CAPSULE_BLOCK_TABLE layout");
static_assert (OFFSET_OF (CAPSULE_BLOCK_TABLE, Descriptor) == 8, "Descriptor offset");
static_assert (sizeof (CAPSULE_EXT_BLOCK) == 9, "CAPSULE_EXT_BLOCK layout");
static_assert (OFFSET_OF (CAPSULE_EXT_BLOCK, Mode) == 8, "Mode offset");
static_assert (sizeof (FACTORY_COPY_BLOCK) == 16, "FACTORY_COPY_BLOCK layout");
static_assert (OFFSET_OF (FACTORY_COPY_BLOCK, Reserved) == 10, "Reserved offset");
static_assert (OFFSET_OF (FACTORY_COPY_BLOCK, Result) == 14, "Result offset");
static_assert (sizeof (OEM_SECURE_REQUEST) == 19, "OEM_SECURE_REQUEST layout");
static_assert (OFFSET_OF (OEM_SECURE_REQUEST, Image) == 6, "Image offset");
static_assert (OFFSET_OF (OEM_SECURE_REQUEST, Denied) == 17, "Denied offset");

typedef struct {
  UINT32  ImageSize;
  UINT8   Status;           ///< AL of the last 48h call
  UINT8   BiosAnswer;       ///< CL of the answer
  UINT64  Image;            ///< address of the image
  UINT8   Mode;             ///< in: 0 in memory, 1 on the EFI system partition; out: answered mode
} SECURE_CAPSULE_REQUEST;

/// Fills Table with 64 KiB descriptors of the image at Image (ImageSize
/// bytes). FALSE, with Table untouched, when the image needs more
/// descriptors than the table holds.
BOOLEAN DescribeCapsuleImage (OUT CAPSULE_BLOCK_TABLE *Table, IN UINT64 Image, IN UINT32 ImageSize);

BOOLEAN IsSecurePlatformCheck (VOID);
BOOLEAN SMI_SecureCapsuleFlash (IN VOID *Image, IN UINT32 ImageSize, OUT UINT8 *BiosAnswer);
BOOLEAN FuncSecureCapsuleFlash (IN OUT SECURE_CAPSULE_REQUEST *Request);
BOOLEAN FuncSecureCapsuleFlashFor83h (IN OUT SECURE_CAPSULE_REQUEST *Request);
BOOLEAN SMI_FactoryCopyRestore (VOID);
BOOLEAN IsOemSecurePlatformCheck (VOID);
BOOLEAN SMI_OemSecureFlash (IN VOID *Image, IN UINT32 ImageSize, IN UINT8 Phase, OUT UINT8 Answer[5]);
BOOLEAN FuncOemSecureFlash (IN OUT OEM_SECURE_REQUEST *Request, IN UINT8 Phase);
BOOLEAN FuncOemSecureFlashNoErrorOutput (IN OUT OEM_SECURE_REQUEST *Request);

//
// Platform flags of the run, set by the probes above.
//
VOID    SetSecureFlashPlatform (IN BOOLEAN Value);
VOID    SetSecureFlashMethod (IN BOOLEAN Value);
BOOLEAN IsSecureFlashMethod (VOID);
VOID    SetOemSecurePlatform (IN BOOLEAN Value);
// IsSecureFlashPlatform, IsOemSecurePlatform: ZapciCalls.h.
/// Back to load defaults (flags clear, EcSize 0).
VOID    ResetZapci2State (VOID);

//
// Services of later layers (stand-ins until they land).
//
/// Copies the image to the EFI system partition for the hand-over in mode 1.
BOOLEAN SecureUpdateViaEsp (IN VOID *Image, IN UINT32 ImageSize);
/// Stores the settings of the run after the reset.
BOOLEAN SetIniOverrideVariable (VOID);

// ---------------------------------------------------------------------------
// OEM extra data (41h, 42h), native ME (32h), OEM password SMI
// ---------------------------------------------------------------------------

#pragma pack(1)
typedef struct {
  CHAR8   Signature[4];     ///< "$EDI"
  UINT32  StructureSize;    ///< 14
  UINT8   Type;
  UINT8   Argument;
  UINT32  Value;
} EXTRA_DATA_INPUT;

typedef struct {
  CHAR8   Signature[4];     ///< "$EDO"
  UINT32  Size;             ///< low byte: bytes of the answer
  UINT8   BlockSizeCode;
  UINT8   DataSizeCode;
  UINT32  PhysicalSize;
  UINT16  Status;
  UINT64  Value;
} EXTRA_DATA_OUTPUT;

typedef struct {
  UINT8   Function;
  UINT32  Size;
  UINT64  Data;
  UINT64  Param1;
  UINT64  Param2;
} ME_UPDATE_REQUEST;

typedef struct {
  UINT8   ZapciStatus;
  UINT32  Code;
  UINT8   Percent;
} ME_UPDATE_RESULT;
#pragma pack()

static_assert (sizeof (EXTRA_DATA_INPUT) == 14, "EXTRA_DATA_INPUT layout");
static_assert (OFFSET_OF (EXTRA_DATA_INPUT, Value) == 10, "Value offset");
static_assert (sizeof (EXTRA_DATA_OUTPUT) == 24, "EXTRA_DATA_OUTPUT layout");
static_assert (OFFSET_OF (EXTRA_DATA_OUTPUT, PhysicalSize) == 10, "PhysicalSize offset");
static_assert (OFFSET_OF (EXTRA_DATA_OUTPUT, Status) == 14, "Status offset");
static_assert (OFFSET_OF (EXTRA_DATA_OUTPUT, Value) == 16, "Value offset");
static_assert (sizeof (ME_UPDATE_REQUEST) == 29, "ME_UPDATE_REQUEST layout");
static_assert (OFFSET_OF (ME_UPDATE_REQUEST, Param2) == 21, "Param2 offset");
static_assert (sizeof (ME_UPDATE_RESULT) == 6, "ME_UPDATE_RESULT layout");

#define EXTRA_DATA_TYPE_PFAT            0x58
#define EXTRA_DATA_TYPE_PFAT_DONE       0x5A
#define EXTRA_DATA_STATUS_NOT_SUPPORTED BIT15
#define EXTRA_DATA_STATUS_VALUE         BIT13
#define ME_HEADER_SIZE                  0x30
#define ME_FUNCTION_WRITE               0
#define ME_FUNCTION_PROGRESS            1
#define ME_FUNCTION_MAX                 3
#define ME_CODE_BUSY                    0x2001
#define ME_CODE_BUSY2                   0x2214
#define ME_PROGRESS_TRIES               3
#define ME_PROGRESS_WAIT_US             500000
#define OEM_PASSWORD_LENGTH             64

BOOLEAN IsPfatSupport (VOID);
BOOLEAN SMI_PfatDataComm (IN UINT8 Type, IN UINT8 Argument, IN UINT32 DataSize, OUT UINT64 *Value);
/// Answer receives at most AnswerSize bytes of the BIOS's answer.
BOOLEAN SMI_OemExtraDataComm (IN UINT8 Type, IN UINT8 Argument, IN UINT32 Value, OUT VOID *Answer OPTIONAL,
                              IN UINT32 AnswerSize);
BOOLEAN SMI_OemExtraDataWrite (IN UINT8 Type, IN CONST VOID *Data, IN UINT32 Size, IN UINT8 Offset);
BOOLEAN SMI_WriteDidazNativeMe (IN VOID *Image, IN UINT32 Size, IN VOID *Param1);
BOOLEAN SMI_QueryUpdatePercentage (OUT UINT8 *Percent);
BOOLEAN FuncUpdateNativeMe (IN ME_UPDATE_REQUEST *Request, OUT ME_UPDATE_RESULT *Result);
UINT8   OemSmiCheckRequireAdminPassword (VOID);
UINT8   OemSmiCheckPapInstall (VOID);
BOOLEAN OemSmiCheckPassword (IN CONST VOID *Password, OUT UINT8 *LockedOut);

// ---------------------------------------------------------------------------
// Image checks by the BIOS (1Bh, 45h, 4Dh), ROM selection (54h)
// ---------------------------------------------------------------------------

#define CHECK_COND_INPUT_SIGNATURE      "#CHKCNDI"
#define CHECK_COND_OUTPUT_SIGNATURE     "#CHKCNDO"
#define CHECK_COND_HEADER_SIZE          16
#define CHECK_COND_MIN_OUTPUT_SIZE      13
#define CHECK_COND_MAX_FORMAT           3
#define SPECIFIC_CHECK_MAX_SLICE        0x10000U
/// Bound of the slice exchanges of one 4Dh check.
#define SPECIFIC_CHECK_MAX_EXCHANGES    0x4000U

BOOLEAN SMI_SkipModelCheckVerify (IN UINT32 BiosSize, IN UINT32 EcImageSize, IN FLASH_BLOCK_ENTRY *Blocks,
                                  IN CONST UINT8 *BiosImage, IN CONST UINT8 *EcImage);
// SMI_CheckCondData: SettingsExternal.h.
BOOLEAN SMI_SpecificCheckByBios (IN CONST UINT8 *Image, IN UINT32 ImageSize, IN UINT32 PermissionMask);
UINT8   AsmPassingImageSpecificCheck (IN VOID *Slice, IN OUT UINT32 *SliceSize, IN OUT UINT32 *SliceAddress,
                                      IN OUT UINT32 *Permission);
BOOLEAN SMI_V5NGetBiosRomIdx (OUT UINT32 *RomCount, OUT INT32 *CurrentRom);
BOOLEAN SMI_V5NSetBiosRomIdx (IN UINT32 Index);
UINT8   AsmV5NGetBiosRomIdx (OUT UINT32 *RomCount, OUT INT32 *CurrentRom);
UINT8   AsmV5NSetBiosRomIdx (IN UINT32 Index);
BOOLEAN IsRomAddress (IN UINT32 Address);
BOOLEAN RomAddressToOffset (IN UINT32 Address, OUT UINT32 *Offset);

#endif // FLASH_ENGINE_ZAPCI_CALLS2_H_
