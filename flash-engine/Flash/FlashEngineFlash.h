/** @file
  The engine's flash road: the checks of a new image (kind, size, region
  match through 17h, block plan), the update permission rules, the normal
  block-by-block flash with its preserved areas, the main flash sequence and
  the write/save commands.
**/
#ifndef FLASH_ENGINE_FLASH_H_
#define FLASH_ENGINE_FLASH_H_

#include <Uefi.h>
#include "ZapciCalls.h"
#include "EngineInit.h"
#include "SecureFlash.h"

// ---------------------------------------------------------------------------
// Region maps of ZAPCI 17h
// ---------------------------------------------------------------------------

#define REGION_MAP_BYTES          256
#define REGION_MAP_ENTRY_SIZE     10
#define REGION_MAP_MAX_ENTRIES    25
#define REGION_TYPE_DESCRIPTOR    0
#define REGION_TYPE_BIOS          1
#define REGION_TYPE_ME            2
#define REGION_TYPE_GBE           3
#define REGION_TYPE_PLATFORM_DATA 4
#define REGION_SUMMARY_TYPES      5
#define REGION_TYPE_END           0xFF

#pragma pack(1)
typedef struct {
  UINT8   Type;
  UINT32  Offset;
  UINT32  Size;
  UINT8   Access;
} REGION_MAP_ENTRY;
#pragma pack()

static_assert (sizeof (REGION_MAP_ENTRY) == 10, "REGION_MAP_ENTRY layout");
static_assert (OFFSET_OF (REGION_MAP_ENTRY, Size) == 5, "Size offset");

typedef struct {
  UINT32  Size;
  UINT8   Access;
} REGION_SUMMARY;

/// The maps and summaries of the last successful 17h call.
extern UINT8           gPlatformRegionMap[REGION_MAP_BYTES];
extern UINT8           gFileRegionMap[REGION_MAP_BYTES];
extern REGION_SUMMARY  gPlatformRegionSummary[REGION_SUMMARY_TYPES];
extern REGION_SUMMARY  gFileRegionSummary[REGION_SUMMARY_TYPES];

/// Entry Index of a 256-byte map; FALSE at its end (FFh type or 25 entries).
BOOLEAN GetRegionMapEntry (IN CONST UINT8 *Map, IN UINTN Index, OUT REGION_MAP_ENTRY *Entry);
/// First BIOS entry of Map (NULL = the platform map); nothing on AMD.
VOID    GetBiosRegionEntry (IN CONST UINT8 *Map OPTIONAL, OUT REGION_MAP_ENTRY *Entry);
BOOLEAN SMI_GetExternalRomMap (IN CONST UINT8 *Image OPTIONAL, IN UINT32 ImageSize);
/// Printable name of a region type of the 17h map.
CONST CHAR16 *GetRegionTypeName (IN UINT8 Type);

// ---------------------------------------------------------------------------
// New image checks
// ---------------------------------------------------------------------------

EFI_STATUS GetPlatformInfoFromImageBuffer (IN CONST UINT8 *Image, IN UINT32 ImageSize, OUT PLATFORM_INFO *Info);
BOOLEAN    GetSecureImage (IN CONST UINT8 *Image, IN UINT32 ImageSize, OUT UINT32 *BiosOffset, OUT UINT32 *BiosSize);
BOOLEAN    NewROMFileCheck (IN UINT32 RomSizeIn, IN UINT32 ImageSize, IN CONST UINT8 *Image);
/// The layout of a working image (RomSizeIn bytes, the whole part) against
/// the running flash: its BIOS version table and its flash device map must
/// stand where the running BIOS has them, the map with the same regions.
/// FALSE after printing the mismatch; nothing has been written then.
/// When the running BIOS has no version table (it names neither model nor
/// version), the flash device map alone decides; the image must carry one
/// that matches the running flash's. A region the map hashes whose digest
/// changes must be written whole exactly when the map's block is (the
/// settings may keep it, e.g. the ROM map's areas without -all): otherwise
/// the board would fail its integrity check after the update.
BOOLEAN    CheckImageLayout (IN CONST UINT8 *Image, IN UINT32 RomSizeIn);
/// Set by CheckImageLayout when the running BIOS had no version table and the
/// image matched by its flash device map alone; cleared by every other check.
extern BOOLEAN  gLayoutMatchedByDeviceMapOnly;
/// TRUE when the running flash already holds the working image in every
/// block the flash step would write (the areas the BIOS protects left out);
/// decides whether an image of the running version is refused as "the same".
BOOLEAN    IsFlashHoldingNewImage (VOID);
BOOLEAN    LoadFileEx (IN CONST UINT8 *Image, IN UINT32 ImageSize);
BOOLEAN    NewFSACheck (IN UINT32 FileSize);
BOOLEAN    IsBiosOnlyImg (IN CONST UINT8 *Image, IN UINT32 ImageSize);
BOOLEAN    GetSecurityFlashVersion (IN CONST UINT8 *Image, IN UINT32 ImageSize, OUT CHAR8 Text[16]);
BOOLEAN    GetSavedSecurityFlashVersion (OUT CHAR8 Text[16]);
/// Partial-flash size set by NewFSACheck.
extern UINT32   gPartialFlashSize;
/// EC image that came with the new image.
extern BOOLEAN  gEcImagePresent;
extern UINT32   gEcImageSize;

// ---------------------------------------------------------------------------
// Update permission rules
// ---------------------------------------------------------------------------

INTN    CheckNewRomFVPlatformInfo (IN CONST UINT8 *Image, IN UINT32 ImageSize, IN UINT16 ZapciVersion,
                                   IN CONST CHAR16 *RunningModel, IN CONST CHAR16 *RunningVersion,
                                   IN FUNCTIONAL_SWITCH *Switch);
BOOLEAN QueryFlashByBios (IN PLATFORM_INFO *RunningInfo, IN PLATFORM_INFO *NewInfo);
BOOLEAN IsRomContentSame (VOID);
BOOLEAN CheckKorvelDcsPlatform (VOID);
/// Copies the two reseller variables into the caller's 2048-byte buffers.
BOOLEAN ReadResellerNames (OUT CHAR16 *Name, OUT CHAR16 *SysName);

// ---------------------------------------------------------------------------
// Normal flash
// ---------------------------------------------------------------------------

BOOLEAN RunNormalFlash (IN CONST UINT8 *Image OPTIONAL, IN UINT32 Size);
/// The earlier engine's write of one planned block through its block
/// writers: entry Index of the block table at offset Offset of the working
/// image, or (Partial) the fixed-size area at Offset. TRUE when written.
BOOLEAN WritePlannedBlock (IN BOOLEAN Partial, IN UINT32 Index, IN UINT32 Offset, IN CONST UINT8 *Data);
VOID    ReProcessBlock (IN OUT UINT8 *WorkingImage);
/// Hands Image to the BIOS (50h) and lets it write the working image (51h).
BOOLEAN RunNewNormalFlash (IN CONST UINT8 *Image, IN UINT32 Size);

// ---------------------------------------------------------------------------
// Main flash sequence
// ---------------------------------------------------------------------------

BOOLEAN IsSecureImageCheck (IN CONST UINT8 *Image, IN UINT32 Size);
/// A "$_QFLASH_*" block of an image by its signature text ('#' stands for
/// '$'): its offset and the DataSize of its header (not checked against
/// the image).
BOOLEAN FindImageBlock (IN CONST UINT8 *Image, IN UINT32 ImageSize, IN CONST CHAR8 *Text,
                        OUT UINT32 *Offset, OUT UINT32 *DataSize);
BOOLEAN HasBvdtInNewImage (VOID);
BOOLEAN FlashROM (IN CONST UINT8 *Image, IN UINT32 Size);
/// "Dangerous! Do you want to flash BIOS? (Y/N)": TRUE on Y or y.
BOOLEAN AskFlashConfirmation (VOID);
/// The earlier engine's confirmation: ZAPCI 19h, then the user's answer;
/// FALSE when the BIOS refuses or the user declines.
BOOLEAN SMI_FlashBeforeConfirm (VOID);
BOOLEAN RunShellUpdate (IN CONST UINT8 *Image, IN UINT32 Size);
/// The image the running RunShellUpdate was given (NULL outside a run).
CONST UINT8 *GetShellUpdateImage (OUT UINT32 *Size);
BOOLEAN UpdateFSAMain (IN CONST UINT8 *Image, IN UINT32 Size);
/// ZAPCI 16h with the final action the BIOS chose for a secure hand-over.
VOID    SecureFlashShutDown (IN UINT8 BiosAction);
VOID    ResetFlashState (VOID);

// ---------------------------------------------------------------------------
// Write, save and query commands
// ---------------------------------------------------------------------------

VOID    FillChar16 (OUT CHAR16 *Buffer, IN UINTN Count, IN CHAR16 Value);
BOOLEAN GetDataBuffer_Edt (IN UINT8 Kind, IN CONST CHAR16 *Value, OUT VOID **Buffer, OUT UINTN *Size);
BOOLEAN UpdataSpecificProtectBlockByBuffer (IN UINT8 Type, IN CONST UINT8 *Buffer, IN UINT32 Size);
/// Writes the BIOS image of the front end's "$ROM_PACK" block to a ".hdr"
/// file named after ToolFile (see GetHdrFileName).
BOOLEAN WriteHdrFile (IN CONST CHAR16 *ToolFile);
/// The ".hdr" name of ToolFile: up to and including its last '.' (one after
/// the first character) followed by "hdr", else ToolFile followed by ".hdr".
/// FALSE (Out emptied) when the name does not fit OutChars characters.
BOOLEAN GetHdrFileName (IN CONST CHAR16 *ToolFile, OUT CHAR16 *Out, IN UINTN OutChars);
/// Loads the "$_QFLASH_INI_IMG" settings text carried inside an image file
/// of the current directory. TRUE when there is none; FALSE when its block
/// does not lie inside the file or no copy can be made.
BOOLEAN LoadIniFromImageFile (IN CONST CHAR16 *FileName);
/// Display length of the model and version texts, terminator included.
#define DISPLAY_NAME_LENGTH  256
/// Display model and version (DISPLAY_NAME_LENGTH characters each): the new
/// ones, or the [Platform_Check] / [PlatformVersion] entries matching them.
VOID    GetDisplayNames (IN CONST CHAR16 *NewModel, IN CONST CHAR16 *NewVersion,
                         OUT CHAR16 *DisplayModel, OUT CHAR16 *DisplayVersion);

// ---------------------------------------------------------------------------
// Calls of the second ZAPCI layer (stand-ins until it lands)
// ---------------------------------------------------------------------------

INT32   SMI_EcIsSupport (IN UINT32 EcFileSize);
BOOLEAN SMI_SkipModelCheckVerify (IN UINT32 BiosSize, IN UINT32 EcImageSize, IN FLASH_BLOCK_ENTRY *Blocks,
                                  IN CONST UINT8 *BiosImage, IN CONST UINT8 *EcImage);
BOOLEAN SMI_SpecificCheckByBios (IN CONST UINT8 *Image, IN UINT32 ImageSize, IN UINT32 PermissionMask);
BOOLEAN EcForceFlash (VOID);
BOOLEAN EcForceFlashWithPercentage (VOID);
BOOLEAN IsSecurePlatformCheck (VOID);
BOOLEAN SMI_SecureCapsuleFlash (IN VOID *Image, IN UINT32 ImageSize, OUT UINT8 *BiosAnswer);
BOOLEAN IsOemSecurePlatformCheck (VOID);
BOOLEAN IsPfatSupport (VOID);
BOOLEAN SMI_V5NGetBiosRomIdx (OUT UINT32 *RomCount, OUT INT32 *CurrentRom);
BOOLEAN SMI_V5NSetBiosRomIdx (IN UINT32 Index);
BOOLEAN SMI_OemExtraDataComm (IN UINT8 Type, IN UINT8 Argument, IN UINT32 Value, OUT VOID *Answer OPTIONAL,
                              IN UINT32 AnswerSize);
BOOLEAN SMI_OemExtraDataWrite (IN UINT8 Type, IN CONST VOID *Data, IN UINT32 Size, IN UINT8 Offset);

// ---------------------------------------------------------------------------
// Later engine layers (stand-ins until they land)
// ---------------------------------------------------------------------------

/// External ME update through the shell; TRUE when nothing was asked.
BOOLEAN ProcUpdOemME_extern (VOID);
// RunOemSecureFlash, IsPfatImage, RunPfatFlash: SecureFlash.h.
EFI_STATUS WriteKorvelCommandToVariable (VOID);
/// The setup-password check of a shell run; FALSE refuses.
BOOLEAN CheckSetupPassword (VOID);
/// The OEM password check of vendor 17AAh; FALSE refuses.
BOOLEAN CheckOemPassword (VOID);

// ---------------------------------------------------------------------------
// Preserved areas
// ---------------------------------------------------------------------------

#define SECURE_DATA_MAP_ENTRIES  32
#define SMBIOS_SAVE_AREA_SIZE    4096

#pragma pack(1)
typedef struct {
  UINT8   Type;
  UINT32  Size;
  UINT32  Address;
} SECURE_DATA_ENTRY;
#pragma pack()

static_assert (sizeof (SECURE_DATA_ENTRY) == 9, "SECURE_DATA_ENTRY layout");

extern SECURE_DATA_ENTRY  gSecureDataMap[SECURE_DATA_MAP_ENTRIES];

VOID       GetSecureDataMap (VOID);
VOID       ProcessSecureDataBlock (VOID);
EFI_STATUS SaveSmbiosStructures (VOID);
/// The earlier engine's reader of the BIOS region: the region's blocks into
/// Buffer (ROM size, zeroed by the caller) at their ROM offsets.
EFI_STATUS ReadBiosRomData (OUT UINT8 *Buffer, IN BOOLEAN ShowProgress);
VOID       RestoreSmbiosStructures (IN OUT UINT8 *WorkingImage);
BOOLEAN    FindDmiRecords (OUT UINT8 *SaveBuffer, IN CONST UINT8 *Data, IN UINT32 Size);
BOOLEAN    FunctionsAfterFlash (VOID);
/// Start and end offsets (from the start of the part) of the saved records.
VOID       GetSavedDmiRange (OUT UINT32 *Start, OUT UINT32 *End);

#endif // FLASH_ENGINE_FLASH_H_
