/** @file
  The earlier engine (qFlash): its 33-member engine protocol, the packed
  functional switch it exchanges with its front end, the two ZAPCI 17h
  region maps with the region-by-region plan, and its own members of the
  image checks and of the write path.

  The earlier engine is the current engine's code with these parts of its
  own; only the qFlash module lists this folder.
**/
#ifndef FLASH_ENGINE_EARLIER_ENGINE_H_
#define FLASH_ENGINE_EARLIER_ENGINE_H_

#include <Uefi.h>
#include <Protocol/SimpleFileSystem.h>

#include "EngineBuild.h"
#include "EarlierEngineProtocol.h"
#include "FlashEngine.h"
#include "FunctionalSwitch.h"
#include "EngineInterfaces.h"
#include "SettingsExternal.h"

static_assert (kEarlierEngineBuild, "the earlier engine's parts belong to the qFlash build only");

/// Copies Source into Destination by the version rule (fields of versions
/// both records have, the run-time part always; StructVersion and bytes
/// 843-848 never).
VOID CopyFunctionalSwitch (OUT PACKED_FUNCTIONAL_SWITCH *Destination, IN CONST PACKED_FUNCTIONAL_SWITCH *Source);
/// The packed view of the engine's switch (every field the packed record has).
VOID EngineSwitchToPacked (OUT PACKED_FUNCTIONAL_SWITCH *Packed, IN CONST FUNCTIONAL_SWITCH *Switch);
/// Writes every field of Packed into the engine's switch; fields only the
/// engine has stay untouched.
VOID PackedSwitchToEngine (IN CONST PACKED_FUNCTIONAL_SWITCH *Packed, IN OUT FUNCTIONAL_SWITCH *Switch);

VOID PrintFunctionalSwitch (VOID);
VOID PrintBiosControlSwitch (IN CONST BIOS_CONTROL_SWITCH *Control);
VOID DumpControlSwitchTable (IN CONST BIOS_CONTROL_SWITCH *Control);

#pragma pack(1)
///
/// One row of DumpNameValueTable; a row whose Name is NULL ends the table.
///
typedef struct {
  CONST CHAR8  *Section;
  CONST CHAR8  *Name;
  INT8         Type;
  INT16        Length;
} NAME_VALUE_ROW;
#pragma pack()

#if defined(MDE_CPU_X64) || defined(__x86_64__) || defined(_M_X64)
static_assert (sizeof (NAME_VALUE_ROW) == 19, "NAME_VALUE_ROW layout");
#endif

#define NAME_VALUE_BYTE      0
#define NAME_VALUE_UINT32    1
#define NAME_VALUE_CHAR16    2
#define NAME_VALUE_CHAR8     3
#define NAME_VALUE_HEX_DUMP  4

VOID DumpNameValueTable (IN CONST NAME_VALUE_ROW *Rows, IN CONST VOID *CONST *Values);

// ---------------------------------------------------------------------------
// The 33-member engine protocol (its table: EarlierEngineProtocol.h)
// ---------------------------------------------------------------------------

/// Chars of a name-table row name.
#define EARLIER_EXPORT_NAME_LENGTH  64
/// Chars of the front end's file name kept by SetApplicationName.
#define EARLIER_APPLICATION_NAME_LENGTH  512


VOID EFIAPI SetImageHandle_Launcher (IN EFI_HANDLE Handle);
VOID EFIAPI SetApplicationName (IN CONST CHAR16 *Name);

/// The installed table (33 members and the closing NULL).
extern EARLIER_FLASH_ENGINE_PROTOCOL  gEarlierFlashEngineProtocol;
/// The two rows of the name table and its closing row.
extern CONST FLASH_ENGINE_EXPORT_ENTRY  gEarlierExportTable[3];

/// The front end's file name (SetApplicationName).
extern CHAR16  gApplicationName[EARLIER_APPLICATION_NAME_LENGTH];

/// Version strings of the build.
#define EARLIER_ENGINE_VERSION       u"100.00.06.15"
#define EARLIER_SHELL_FLASH_TITLE    u"Tamrik V5NFFT (Flash Firmware Tool) Version (VQT)"
#define EARLIER_EFR_ODERU_TITLE      u"TamrikV5N BIOS Flash Utility"
/// Capacity of the header texts slots 18 and 20 write (characters).
#define EARLIER_HEADER_TEXT_LENGTH   256

// ---------------------------------------------------------------------------
// Region maps of ZAPCI 17h and the region plan
// ---------------------------------------------------------------------------

typedef struct {
  UINT32  Offset;
  UINT32  Size;
  UINT8   Access;
} REGION_RECORD;

typedef enum {
  RegionRecordDesc = 0,
  RegionRecordBios,
  RegionRecordMe,
  RegionRecordGbe,
  RegionRecordPlatformData,
  RegionRecordMeIgn,
  RegionRecordCount
} REGION_RECORD_INDEX;

#define REGION_MAP_ME_IGN_TYPE      0x20
#define REGION_MAP_LIST_OFFSET_NEW  256
#define REGION_MAP_LIST_ENTRIES     5
#define REGION_MAP_CLEARED_BYTES    512
#define REGION_MAP_PAGE_SIZE        0x1000
#define REGION_MAP_PAGE_LIMIT       0xFFFFFFULL   ///< below 16 MiB

extern REGION_RECORD  gCurrentRegionMap[RegionRecordCount];
extern REGION_RECORD  gNewRegionMap[RegionRecordCount];
extern BOOLEAN        MeIgnRegionFound;
extern BOOLEAN        AloneFlashMode;

BOOLEAN IsRegionSelected (VOID);
VOID    SetRegionBlockFlags (IN CONST REGION_RECORD *Region, IN UINT8 Flag);
VOID    SetBlockFlagsOutsideRegion (IN CONST REGION_RECORD *Region, IN UINT8 Flag);
BOOLEAN IsRegionRangeValid (IN CONST REGION_RECORD *Region);
/// Plans the Target region alone: every other block skipped.
VOID    SetAloneFlashTableForRegionsMap (IN REGION_RECORD_INDEX Target);
VOID    ReplanFlashTableForRegions (VOID);
INT32   SMI_DescriptorRegionMap (VOID);
INT32   AloneFlashRegionMap (IN UINT32 RomSizeIn, IN UINT32 ImageSize);
INT32   AloneFlashRegionMap_S (IN UINT32 RomSizeIn, IN UINT32 ImageSize);
/// Applies the 17h answer in Page (current list at 0, new at 256) to both
/// maps (at most five entries of each list read).
VOID    ReadRegionLists (IN CONST UINT8 *Page, IN BOOLEAN PrintCurrent, IN BOOLEAN ReadNew);
/// The new-image checks of the normal and the secure path (the image of the
/// current load, LoadFileEx; the secure run's copy, LoadImage_S).
BOOLEAN NewROMFileCheck (IN UINT32 RomSizeIn, IN UINT32 ImageSize);
BOOLEAN NewROMFileCheck_S (IN UINT32 RomSizeIn, IN UINT32 ImageSize);
/// Back to the state of a fresh load.
VOID    ResetRegionMapState (VOID);

// ---------------------------------------------------------------------------
// Write path, package reader, tool volume
// ---------------------------------------------------------------------------

/// The block writer of the whole-ROM plan: one block per call, the table's
/// current entry (the engine's block index and running total).
INT32   SMI_WriteRom (OUT UINT32 *Progress, IN CONST UINT8 *Data, IN BOOLEAN Compare, IN BOOLEAN Verify,
                      IN UINT32 RetryCount);
INT32   SMI_WriteFSA (IN OUT UINT32 *Progress, IN CONST UINT8 *Data, IN BOOLEAN Compare);
EFI_STATUS LoadPackageFD (IN CONST CHAR8 *Package, IN UINT32 PackageSize, IN CONST CHAR16 *FdName,
                          OUT UINT64 *Image, OUT UINT32 *ImageSize);
EFI_FILE_PROTOCOL *GetRootDirectory (VOID);

// ---------------------------------------------------------------------------
// Engine state of the earlier build
// ---------------------------------------------------------------------------

BOOLEAN GetPackageMode (VOID);

#endif // FLASH_ENGINE_EARLIER_ENGINE_H_
