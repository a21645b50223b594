/** @file
  The engine's signed-image paths and image formats: the run after a
  secure-flash reset, PFAT (BIOS guard) images handed to the BIOS block by
  block, RBU wrapped images with their two CRCs, the OEM secure flash
  through ZAPCI 4Ch, and the region table an image may carry in its BIOS
  version data.
**/
#ifndef FLASH_ENGINE_SECURE_FLASH_H_
#define FLASH_ENGINE_SECURE_FLASH_H_

#include <Uefi.h>

// ---------------------------------------------------------------------------
// PFAT images
// ---------------------------------------------------------------------------

#define PFAT_SIGNATURE_LENGTH       8
#define PFAT_HEADER_COUNT_OFFSET    12
#define PFAT_HEADER_RECORD_OFFSET   16
#define PFAT_HEADER_BLOCK_OFFSET    20
#define PFAT_CERT_SIZE_OFFSET       16
#define PFAT_CERT_CHECKSUM_OFFSET   20
#define PFAT_TABLE_OFFSET           32
#define PFAT_BLOCK_TYPE_MORE        0xEF
#define PFAT_PROGRESS_TEXT          u"\r                           PFAT updating    %3ld %% "

#pragma pack(1)
typedef struct {
  UINT32  Address;    ///< flash address of the block
  UINT32  Size;       ///< BlockSize
  UINT8   Skip;       ///< 1: inside a flash block that is not written
} PFAT_BLOCK_ENTRY;
#pragma pack()

static_assert (sizeof (PFAT_BLOCK_ENTRY) == 9, "PFAT_BLOCK_ENTRY layout");
static_assert (OFFSET_OF (PFAT_BLOCK_ENTRY, Skip) == 8, "Skip offset");

/// TRUE when both PFAT blocks are in the image. *Valid is written only then:
/// TRUE when the block counts and sizes of the header and certificate lie
/// inside the image (the stored checksum is only logged).
BOOLEAN IsPfatImage (IN CONST UINT8 *Image, IN UINT32 ImageSize, OUT UINT32 *HdrOffset, OUT UINT32 *CerOffset,
                     OUT BOOLEAN *Valid);
/// BIOS size of a PFAT image (BlockCount x BlockSize); FALSE when the image
/// is not a usable PFAT image.
BOOLEAN GetPfatBiosSize (IN CONST UINT8 *Image, IN UINT32 ImageSize, OUT UINT32 *BiosSize);
/// Hands every block not skipped to the BIOS (41h/42h). Only an image that
/// IsPfatImage found valid is sent; EFI_INVALID_PARAMETER otherwise, before
/// any call. EFI_LOAD_ERROR: 41h request refused; EFI_INVALID_PARAMETER:
/// 42h write refused; EFI_UNSUPPORTED: 41h result refused;
/// EFI_BAD_BUFFER_SIZE: the BIOS answered an error code (*ErrorCode).
EFI_STATUS RunPfatFlash (IN CONST UINT8 *Image, IN UINT32 HdrOffset, IN UINT32 CerOffset, IN UINT8 LastType,
                         OUT UINT64 *ErrorCode);
/// BlockCount entries from the BIOS region's start; the caller frees it.
/// NULL when the pool runs out or BlockCount is 0.
PFAT_BLOCK_ENTRY *BuildPfatBlockList (IN UINT32 BlockCount, IN UINT32 BlockSize);
/// Prints the callers' text for a failed RunPfatFlash.
VOID    PrintPfatFailure (IN EFI_STATUS Status, IN UINT64 ErrorCode);

// ---------------------------------------------------------------------------
// RBU images and their CRC
// ---------------------------------------------------------------------------

#define RBU_BIOS_ALIGNMENT   0x80000U
#define RBU_CRC_BYTES        8

BOOLEAN VerifyRbuImage (IN CONST UINT8 *Image, IN UINT32 ImageSize);
/// TRUE for a usable "$RBU" image. A "$RBU" image whose header, "$BIS"
/// block or CRCs do not fit in it still sets the RBU-image flag but answers
/// FALSE with *BiosOffset and *BiosSize 0.
BOOLEAN ParseRbuHeader (IN CONST UINT8 *Image, IN UINT32 ImageSize, OUT UINT32 *BiosOffset, OUT UINT32 *BiosSize);
BOOLEAN IsRbuImage (VOID);
BOOLEAN IsRbuSizeTrimmed (VOID);
/// Stores the write command's verdict on a packaged image.
VOID    SetRbuImageFlag (IN BOOLEAN Value);
VOID    BuildCrc32Table (VOID);
BOOLEAN CalculateCrc32 (IN CONST UINT8 *Data, IN UINT32 Length, OUT UINT32 *Crc);
UINT32  ReverseBits32 (IN UINT32 Value);

// ---------------------------------------------------------------------------
// OEM secure flash (4Ch)
// ---------------------------------------------------------------------------

BOOLEAN RunOemSecureFlash (IN VOID *Image, IN UINT32 ImageSize, OUT BOOLEAN *ContinueAnyway);
VOID    SetOemSecurePlatform (IN BOOLEAN Value);
BOOLEAN IsOemSecurePlatform (VOID);

// ---------------------------------------------------------------------------
// Region table of an image ("$ZAPCI" inside the BIOS version data)
// ---------------------------------------------------------------------------

#define BVDT_ROM_MAP_ROWS          254
#define ZAPCI_REGION_ENTRY_SIZE    10

typedef struct {
  UINT8    Type[BVDT_ROM_MAP_ROWS];
  UINT32   Start[BVDT_ROM_MAP_ROWS];
  UINT32   End[BVDT_ROM_MAP_ROWS];
  UINT8    Attribute[BVDT_ROM_MAP_ROWS];
  UINT32   Count;
  BOOLEAN  Loaded;
} BVDT_ROM_MAP;

extern BVDT_ROM_MAP  gBvdtRomMap;

/// FALSE when a marker is missing or the table runs past the image end
/// (then nothing is loaded).
BOOLEAN LoadZapciRegionTable (IN CONST UINT8 *Image, IN UINT32 ImageSize);
BOOLEAN GetPlatformRomMapBvdt (VOID);
BOOLEAN IsBvdtRomMapLoaded (VOID);

// ---------------------------------------------------------------------------
// The run after a secure-flash reset
// ---------------------------------------------------------------------------

/// OEM hook codes of the secure run.
#define OEM_STATUS_SECURE_RUN_START    0x01
#define OEM_STATUS_SECURE_RUN_FAILED   0x81
#define OEM_STATUS_SECURE_FLASH_FAILED 0x82
#define OEM_PROGRESS_SECURE_RUN_FAILED 0x81
#define OEM_PROGRESS_SECURE_FLASH_FAIL 0x83

/// Weak in the host build: tests of the secure-update command put their own in place.
BOOLEAN RunSecureUpdate (IN CONST UINT8 *Image, IN UINT32 ImageSize, IN CONST UINT8 *EcImage, IN UINT32 EcSize);
BOOLEAN LoadImage_S (IN CONST UINT8 *Image, IN UINT32 ImageSize, IN CONST UINT8 *EcImage, IN UINT32 EcSize);
BOOLEAN GetNewBiosImage_S (IN UINT32 ImageSize);
INTN    FlashROM_S (VOID);
BOOLEAN FunctionsAfterFlash_S (VOID);
/// The secure run's private image copy (NULL before LoadImage_S).
UINT8   *GetSecureRunImage (VOID);
UINTN   GetSecureRunImageCapacity (VOID);
VOID    FreeSecureRunImage (VOID);

/// Back to load defaults (flags, tables, the secure-run image).
VOID    ResetSecureState (VOID);

#endif // FLASH_ENGINE_SECURE_FLASH_H_
