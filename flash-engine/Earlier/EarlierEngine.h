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
#include "FlashEngine.h"
#include "FunctionalSwitch.h"
#include "EngineInterfaces.h"
#include "SettingsExternal.h"

static_assert (kEarlierEngineBuild, "the earlier engine's parts belong to the qFlash build only");

// ---------------------------------------------------------------------------
// The packed functional switch: the record crossing to the front end
// ---------------------------------------------------------------------------

#define PACKED_SWITCH_FLASH_TYPE_COUNT      255
#define PACKED_SWITCH_LOG_NAME_LENGTH       256
#define PACKED_SWITCH_MFD_NAME_LENGTH       64
#define PACKED_SWITCH_DMI_TYPE_COUNT        256
#define PACKED_SWITCH_SECURE_TYPE_COUNT     255
#define PACKED_SWITCH_KORVEL_COMMAND_BYTES  9
#define PACKED_SWITCH_PASSWORD_BYTES        64

#pragma pack(1)
///
/// The front end's copy of the settings. Packed, versioned by its first
/// field; the engine keeps its own FUNCTIONAL_SWITCH and converts field by
/// field (Earlier/EarlierSwitch.cpp). Bytes from 1234 on are the engine's
/// run-time part.
///
typedef struct {
  UINT32  StructVersion;
  UINT8   Confirm;
  UINT8   VerifyChecksum;
  UINT8   SkipModelCheck;
  UINT8   CheckModelName;
  UINT8   CheckVersion;
  UINT8   ShowModelName;
  UINT8   ShowVersion;
  UINT8   AllowSameVersionUpdate;
  UINT8   QueryProtectMap;
  UINT8   QueryRegionMap;
  UINT8   QueryWholeRomMap;
  UINT8   CheckAC;
  UINT8   CheckDC;
  UINT8   SMIErrorRetryCount;
  UINT32  SMIErrorRetryDelay;
  UINT32  VerifyErrorRetryCount;
  UINT8   FlashAll;
  UINT8   FlashType[PACKED_SWITCH_FLASH_TYPE_COUNT];
  UINT8   Bios;
  UINT8   GbE;
  UINT8   ME;
  UINT8   PlatformData;
  UINT8   DESC;
  UINT8   CompareBeforeWrite;
  UINT8   FlashDevice;
  UINT8   FlashProtectArea;
  UINT32  FlashAreaType;
  UINT8   UpdateFSA;
  UINT32  UpdateOffset;
  UINT32  UpdateSize;
  UINT32  UpdateAddress;
  UINT8   UpdateEcWithBiosAndPercentage;
  UINT8   UpdateEcWithPercentage;
  UINT8   Reboot;
  UINT8   Shutdown;
  UINT8   ClearCMOS;
  UINT8   OverrideReboot;
  UINT8   OverrideShutdown;
  UINT8   OverrideS3;
  UINT8   OverrideDoNothing;
  UINT8   RestoreFactoryCopy;
  UINT8   UpdateFactoryCopy;
  UINT8   UpdateNvStorage;
  UINT8   SkipSecureBootProtectionCheck;
  UINT8   SkipSecureBootProtectNV;
  UINT8   MultiModelName;
  UINT8   DisableSecureCapsuleFlash;
  UINT16  VendorID;
  UINT8   UpdateEcWithBios;
  UINT8   UpdateEc;
  UINT8   FlashAllWithProtectArea;
  UINT8   UseBvdtRomMap;
  UINT8   DebugLog;
  UINT8   DebugLevel;
  CHAR16  LogFileName[PACKED_SWITCH_LOG_NAME_LENGTH];
  UINT8   AllowAlp;
  UINT16  ZAPCIVersion;
  UINT8   VerifyAfterWrite;
  UINT8   VersionCheckByBios;
  UINT8   EnableVersionFormat;
  UINT8   EnableMultiFd;
  CHAR16  MFDFileBios[PACKED_SWITCH_MFD_NAME_LENGTH];
  CHAR16  MFDFileMe[PACKED_SWITCH_MFD_NAME_LENGTH];
  CHAR16  MFDFileIni[PACKED_SWITCH_MFD_NAME_LENGTH];
  //
  // Run-time part.
  //
  UINT8   ShowNewBiosId;
  UINT8   ShowCurrentBiosId;
  UINT8   QuietMode;
  UINT8   SummarizeDisplay;
  UINT8   PreserveDmiData;
  UINT8   PreserveDmiType[PACKED_SWITCH_DMI_TYPE_COUNT];
  UINT8   SecureDataNvStorage;
  UINT8   SecureDataOem;
  UINT8   SecureDataVariable;
  UINT8   SecureDataByType;
  UINT8   SecureDataType[PACKED_SWITCH_SECURE_TYPE_COUNT];
  UINT8   KorvelCommand[PACKED_SWITCH_KORVEL_COMMAND_BYTES];
  UINT8   RunTimeByte;
  CHAR8   PasswordText[PACKED_SWITCH_PASSWORD_BYTES];
  UINT8   DirectFlash;
  UINT8   PreserveVariableRegion;
  UINT8   ShowBuildDateTime;
  UINT8   FlatForceFlash;
} PACKED_FUNCTIONAL_SWITCH;
#pragma pack()

#define PACKED_SWITCH_CHECK(Field, Offset) \
  static_assert (OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, Field) == (Offset), #Field " offset")

PACKED_SWITCH_CHECK (StructVersion, 0);
PACKED_SWITCH_CHECK (Confirm, 4);
PACKED_SWITCH_CHECK (VerifyChecksum, 5);
PACKED_SWITCH_CHECK (SkipModelCheck, 6);
PACKED_SWITCH_CHECK (CheckModelName, 7);
PACKED_SWITCH_CHECK (CheckVersion, 8);
PACKED_SWITCH_CHECK (ShowModelName, 9);
PACKED_SWITCH_CHECK (ShowVersion, 10);
PACKED_SWITCH_CHECK (AllowSameVersionUpdate, 11);
PACKED_SWITCH_CHECK (QueryProtectMap, 12);
PACKED_SWITCH_CHECK (QueryRegionMap, 13);
PACKED_SWITCH_CHECK (QueryWholeRomMap, 14);
PACKED_SWITCH_CHECK (CheckAC, 15);
PACKED_SWITCH_CHECK (CheckDC, 16);
PACKED_SWITCH_CHECK (SMIErrorRetryCount, 17);
PACKED_SWITCH_CHECK (SMIErrorRetryDelay, 18);
PACKED_SWITCH_CHECK (VerifyErrorRetryCount, 22);
PACKED_SWITCH_CHECK (FlashAll, 26);
PACKED_SWITCH_CHECK (FlashType, 27);
PACKED_SWITCH_CHECK (Bios, 282);
PACKED_SWITCH_CHECK (GbE, 283);
PACKED_SWITCH_CHECK (ME, 284);
PACKED_SWITCH_CHECK (PlatformData, 285);
PACKED_SWITCH_CHECK (DESC, 286);
PACKED_SWITCH_CHECK (CompareBeforeWrite, 287);
PACKED_SWITCH_CHECK (FlashDevice, 288);
PACKED_SWITCH_CHECK (FlashProtectArea, 289);
PACKED_SWITCH_CHECK (FlashAreaType, 290);
PACKED_SWITCH_CHECK (UpdateFSA, 294);
PACKED_SWITCH_CHECK (UpdateOffset, 295);
PACKED_SWITCH_CHECK (UpdateSize, 299);
PACKED_SWITCH_CHECK (UpdateAddress, 303);
PACKED_SWITCH_CHECK (UpdateEcWithBiosAndPercentage, 307);
PACKED_SWITCH_CHECK (UpdateEcWithPercentage, 308);
PACKED_SWITCH_CHECK (Reboot, 309);
PACKED_SWITCH_CHECK (Shutdown, 310);
PACKED_SWITCH_CHECK (ClearCMOS, 311);
PACKED_SWITCH_CHECK (OverrideReboot, 312);
PACKED_SWITCH_CHECK (OverrideShutdown, 313);
PACKED_SWITCH_CHECK (OverrideS3, 314);
PACKED_SWITCH_CHECK (OverrideDoNothing, 315);
PACKED_SWITCH_CHECK (RestoreFactoryCopy, 316);
PACKED_SWITCH_CHECK (UpdateFactoryCopy, 317);
PACKED_SWITCH_CHECK (UpdateNvStorage, 318);
PACKED_SWITCH_CHECK (SkipSecureBootProtectionCheck, 319);
PACKED_SWITCH_CHECK (SkipSecureBootProtectNV, 320);
PACKED_SWITCH_CHECK (MultiModelName, 321);
PACKED_SWITCH_CHECK (DisableSecureCapsuleFlash, 322);
PACKED_SWITCH_CHECK (VendorID, 323);
PACKED_SWITCH_CHECK (UpdateEcWithBios, 325);
PACKED_SWITCH_CHECK (UpdateEc, 326);
PACKED_SWITCH_CHECK (FlashAllWithProtectArea, 327);
PACKED_SWITCH_CHECK (UseBvdtRomMap, 328);
PACKED_SWITCH_CHECK (DebugLog, 329);
PACKED_SWITCH_CHECK (DebugLevel, 330);
PACKED_SWITCH_CHECK (LogFileName, 331);
PACKED_SWITCH_CHECK (AllowAlp, 843);
PACKED_SWITCH_CHECK (ZAPCIVersion, 844);
PACKED_SWITCH_CHECK (VerifyAfterWrite, 846);
PACKED_SWITCH_CHECK (VersionCheckByBios, 847);
PACKED_SWITCH_CHECK (EnableVersionFormat, 848);
PACKED_SWITCH_CHECK (EnableMultiFd, 849);
PACKED_SWITCH_CHECK (MFDFileBios, 850);
PACKED_SWITCH_CHECK (MFDFileMe, 978);
PACKED_SWITCH_CHECK (MFDFileIni, 1106);
PACKED_SWITCH_CHECK (ShowNewBiosId, 1234);
PACKED_SWITCH_CHECK (QuietMode, 1236);
PACKED_SWITCH_CHECK (SummarizeDisplay, 1237);
PACKED_SWITCH_CHECK (PreserveDmiData, 1238);
PACKED_SWITCH_CHECK (PreserveDmiType, 1239);
PACKED_SWITCH_CHECK (SecureDataNvStorage, 1495);
PACKED_SWITCH_CHECK (SecureDataType, 1499);
PACKED_SWITCH_CHECK (KorvelCommand, 1754);
PACKED_SWITCH_CHECK (RunTimeByte, 1763);
PACKED_SWITCH_CHECK (PasswordText, 1764);
PACKED_SWITCH_CHECK (DirectFlash, 1828);
PACKED_SWITCH_CHECK (FlatForceFlash, 1831);
static_assert (sizeof (PACKED_FUNCTIONAL_SWITCH) == 1832, "PACKED_FUNCTIONAL_SWITCH size");

//
// Byte ranges of the copy rule (bytes from the start of the record).
//
#define PACKED_SWITCH_V1_FIRST         4      ///< Confirm .. SkipSecureBootProtectNV
#define PACKED_SWITCH_V1_END           321
#define PACKED_SWITCH_V2_FIRST         321    ///< MultiModelName .. UseBvdtRomMap
#define PACKED_SWITCH_V2_END           329
#define PACKED_SWITCH_RUNTIME_FIRST    1234   ///< run-time part up to KorvelCommand[6]
#define PACKED_SWITCH_RUNTIME_END      1761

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
// The 33-member engine protocol
// ---------------------------------------------------------------------------

#define EARLIER_ENGINE_SLOT_COUNT  33

#pragma pack(1)
///
/// What slot 19 hands out: the signing flag and the security-flash version
/// of the last image IsSecureImageCheck saw.
///
typedef struct {
  UINT8  Signed;
  CHAR8  SecurityFlashVersion[16];
} SECURE_IMAGE_INFO;
#pragma pack()

typedef struct {
  BOOLEAN    (EFIAPI *InitialSmi)(VOID);
  BOOLEAN    (EFIAPI *InitialPlatformInfo)(VOID);
  EFI_STATUS (EFIAPI *RunShellUpdate)(IN UINT8 *Image, IN UINT32 Size);
  EFI_STATUS (EFIAPI *GetImagePlatformInfo)(IN UINT8 *Image, IN UINT32 Size, OUT PLATFORM_INFO *Info);
  EFI_STATUS (EFIAPI *GetOnboardPlatformInfo)(OUT PLATFORM_INFO *Info);
  VOID       (EFIAPI *SetCallerContext)(IN VOID *Context);
  EFI_STATUS (EFIAPI *LoadSettings)(IN CHAR8 *IniText, IN OUT UINT32 *IniSize);
  EFI_STATUS (EFIAPI *RunSecureUpdate)(IN UINT8 *Image, IN UINT32 Size, IN VOID *LoaderArgument, IN UINT32 LoaderSize);
  BOOLEAN    (EFIAPI *GetEmbeddedBiosImage)(OUT VOID **Buffer, OUT UINT64 *Size);
  BOOLEAN    (EFIAPI *GetEmbeddedIniImage)(OUT VOID **Buffer, OUT UINT64 *Size);
  BOOLEAN    (EFIAPI *GetEmbeddedEcImage)(OUT VOID **Buffer, OUT UINT64 *Size);
  BOOLEAN    (EFIAPI *IsEmbeddedEcImagePresent)(VOID);
  BOOLEAN    (EFIAPI *GetEcSizeCode)(OUT UINT64 *Code);
  BOOLEAN    (EFIAPI *GetOnboardBiosImage)(OUT UINT8 *Buffer, IN OUT UINT32 *Size);
  VOID       (EFIAPI *InitialFunctionalSwitch)(OUT PACKED_FUNCTIONAL_SWITCH *Switch, IN BOOLEAN Force);
  VOID       (EFIAPI *SetFunctionalSwitch)(IN PACKED_FUNCTIONAL_SWITCH *Switch);
  VOID       (EFIAPI *GetBiosControlSwitch)(IN OUT BIOS_CONTROL_SWITCH *Control);
  VOID       (EFIAPI *GetPowerStatus)(OUT UINT32 *PowerStatus);
  VOID       (EFIAPI *GetShellFlashHeader)(OUT CHAR16 *Title, IN OUT CHAR16 *Version, OUT CHAR16 *Build);
  BOOLEAN    (EFIAPI *GetSecureImageInfo)(OUT VOID *Information);
  VOID       (EFIAPI *GetEfrOderuHeader)(OUT CHAR16 *Title, OUT CHAR16 *Version, OUT CHAR16 *Build);
  VOID       (EFIAPI *GetFunctionalSwitch)(OUT PACKED_FUNCTIONAL_SWITCH *Switch);
  BOOLEAN    (EFIAPI *IsSecureImageCheck)(IN UINT8 *Image, IN UINT32 Size);
  VOID       (EFIAPI *ComparePlatformName)(IN CHAR16 *ModelName, IN CHAR16 *Version, OUT CHAR16 *OutName, OUT CHAR16 *OutVersion);
  BOOLEAN    (EFIAPI *ChkFilterTblArgv)(IN CHAR8 *Option, OUT CHAR8 *Buffer);
  VOID       (EFIAPI *DisplayUsage)(VOID);
  EFI_STATUS (EFIAPI *LoadPackageFD)(IN CHAR8 *Package, IN UINT32 PackageSize, IN CHAR16 *FdName, OUT UINT64 *Image, OUT UINT32 *ImageSize);
  VOID       (EFIAPI *SetErrorCode)(IN UINT32 Code);
  UINT64     (EFIAPI *GetErrorStatus)(VOID);
  BOOLEAN    (EFIAPI *GetMeLockStatus)(VOID);
  VOID       (EFIAPI *SetPackageMode)(IN BOOLEAN Mode);
  VOID       (EFIAPI *SetShellExecuteCallback)(IN SHELL_EXECUTE_CALLBACK Callback);
  VOID       *(EFIAPI *GetFunctionByName)(IN CONST CHAR16 *Name);
  VOID       *End;   ///< always NULL
} EARLIER_FLASH_ENGINE_PROTOCOL;

/// Chars of a name-table row name.
#define EARLIER_EXPORT_NAME_LENGTH  64
/// Chars of the front end's file name kept by SetApplicationName.
#define EARLIER_APPLICATION_NAME_LENGTH  512

typedef VOID (EFIAPI *EARLIER_SET_IMAGE_HANDLE_LAUNCHER)(IN EFI_HANDLE Handle);
typedef VOID (EFIAPI *EARLIER_SET_APPLICATION_NAME)(IN CONST CHAR16 *Name);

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
EFI_STATUS ReadBiosRomData (OUT UINT8 *Buffer, IN BOOLEAN ShowProgress);
EFI_STATUS LoadPackageFD (IN CONST CHAR8 *Package, IN UINT32 PackageSize, IN CONST CHAR16 *FdName,
                          OUT UINT64 *Image, OUT UINT32 *ImageSize);
EFI_FILE_PROTOCOL *GetRootDirectory (VOID);

// ---------------------------------------------------------------------------
// Engine state of the earlier build
// ---------------------------------------------------------------------------

BOOLEAN GetPackageMode (VOID);

#endif // FLASH_ENGINE_EARLIER_ENGINE_H_
