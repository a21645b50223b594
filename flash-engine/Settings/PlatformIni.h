/** @file
  platform.ini: the kept normalised settings text, the key lookup and the
  settings record filled from it.
**/
#ifndef FLASH_ENGINE_PLATFORM_INI_H_
#define FLASH_ENGINE_PLATFORM_INI_H_

#include <Base.h>
#include <FunctionalSwitch.h>

#define INI_STRING_SIZE              256
#define INI_LINE_BUFFER_SIZE         256
#define INI_ERROR_MSG_COUNT          20
#define INI_FD_COUNT                 100
#define INI_PLATFORM_NAME_COUNT      20
#define INI_AREA_TYPE_COUNT          255
#define INI_CHIPSET_REGION_COUNT     10
#define INI_MESSAGE_STRING_COUNT     256
#define INI_PRESERVE_TYPE_COUNT      20
#define INI_CHIPSET_REGION_UNUSED    255
/// Largest EC write block, in KiB, that the block arithmetic holds.
#define INI_EC_BLOCK_KIB_MAX         (MAX_UINT32 / 1024)
#define INI_DEFAULT_LOG_FILE_NAME    "TamrikFlash.Log"

typedef struct _PLATFORM_INI_SETTINGS {
  BOOLEAN  EnableCommonFlash;
  // [CommonFlash]
  CHAR8    SwitchString[INI_STRING_SIZE];
  CHAR8    ErrorMsg[INI_ERROR_MSG_COUNT][INI_STRING_SIZE];
  // [MULTI_FD]
  INT32    MultiFdFlag;
  CHAR8    FdFile[INI_FD_COUNT][INI_STRING_SIZE];
  // [UI]
  BOOLEAN  SummarizeDisplay;
  BOOLEAN  DisableAccessRightWarningMessage;
  BOOLEAN  Silent;
  BOOLEAN  DisplayID;
  BOOLEAN  VersionInfo;
  BOOLEAN  TamrikInfo;
  // [AC_Adapter]
  INT32    AcFlag;
  INT32    BatteryCheck;
  INT32    BatteryBound;
  // [Platform_Check]
  INT32    PlatformCheckFlag;
  CHAR8    PlatformName[INI_PLATFORM_NAME_COUNT][INI_STRING_SIZE];
  // [PlatformVersion]
  INT32    PlatformVersionFlag;
  CHAR8    Version[INI_PLATFORM_NAME_COUNT][INI_STRING_SIZE];
  // [Bios_Version_Check]
  INT32    BiosVersionCheckFlag;
  BOOLEAN  CheckByBios;
  CHAR8    CheckByBiosErrorMessage[INI_STRING_SIZE];
  // [BIOSVersionFormat]
  BOOLEAN  BIOSVFEnable;
  CHAR8    VersionFormat[INI_STRING_SIZE];
  // [FlashComplete]
  INT32    FlashCompleteAction;
  BOOLEAN  FlashCompletePause;
  // [FlashSecureBIOSOverride]
  BOOLEAN  EnableFlashSecureBIOSOverride;
  INT32    SecureOverrideAction;
  // [ForceFlash]
  BOOLEAN  ForceAll;
  BOOLEAN  BbPei;
  BOOLEAN  CpuMicrocode;
  BOOLEAN  Variable;
  BOOLEAN  Dxe;
  BOOLEAN  Ec;
  BOOLEAN  Password;
  BOOLEAN  OemNvs;
  BOOLEAN  Logo;
  BOOLEAN  AreaType[INI_AREA_TYPE_COUNT];
  BOOLEAN  Alp;
  BOOLEAN  UseBvdtRomMap;
  // [Region]
  INT32    RegionBios;
  INT32    RegionGbE;
  INT32    RegionMe;
  INT32    RegionDesc;
  INT32    RegionPlatformData;
  INT32    ChipsetRegion[INI_CHIPSET_REGION_COUNT];
  BOOLEAN  SkipRegionCheck;
  // [DirectFlash]
  BOOLEAN  DirectFlashEnable;
  // [UpdateEC]
  BOOLEAN  EcProgressBar;
  INT32    EcBiosOnly;
  INT32    EcAction20h;
  INT32    EcBlockSize;
  INT32    EcIgnore21h;
  // [UpdateOEMME]
  CHAR8    MeFileName[INI_STRING_SIZE];
  CHAR8    MeCommand[INI_STRING_SIZE];
  // [Log_file]
  INT32    LogFlag;
  CHAR8    LogFileName[INI_STRING_SIZE];
  INT32    LogLevel;
  // [ReturnErrorCode]
  INT32    FileNotFound;
  INT32    ErrorBeforeFlash;
  INT32    BatteryNotConnect;
  INT32    BatteryCapacityNotEnough;
  INT32    WriteROMFail;
  INT32    WriteECFail;
  INT32    WriteExtraDataFail;
  // [ReturnCodeDefinition]
  INT32    ReturnSuccessful;
  INT32    ReturnModelCheckFail;
  INT32    ReturnUserConfirmCancel;
  INT32    ReturnAcNotConnect;
  INT32    ReturnLoadDriverFail;
  INT32    ReturnNeedReboot;
  INT32    ReturnUserExit;
  INT32    ReturnSameVersionCheck;
  // [Others]
  INT32    DisableCompare;
  INT32    DisableVerify;
  INT32    VerifyErrorRetry;
  INT32    SMIErrorRetryDelay;
  INT32    SMIErrorRetry;
  BOOLEAN  DisableSecureCapsuleFlash;
  BOOLEAN  SkipImageSizeCheck;
  // [MessageStringTable]
  CHAR8    MessageString[INI_MESSAGE_STRING_COUNT][INI_STRING_SIZE];
  // [FactoryCopy]
  BOOLEAN  FactoryRestore;
  // [SecurityFlashFactoryUpdate]
  BOOLEAN  UpdateNvStorage;
  BOOLEAN  UpdateFactoryCopy;
  // [EngineeringErrorDisable]
  BOOLEAN  SkipSecureBootProtectionCheck;
  // [FlatForceFlash]
  BOOLEAN  FlatForceFlashEnable;
  // [SkipSecureBootProtectNV]
  BOOLEAN  SkipSecureBootProtectNV;
  // [SecureUpdate]
  BOOLEAN  ViaEsp;
  // [AutoWakeup]
  BOOLEAN  AutoWakeupFlag;
  INT32    AutoWakeupInterval;
  // [OemCompleteAction]
  BOOLEAN  OemCompleteActionEnable;
  INT32    OemCompleteAction0;
  INT32    OemCompleteAction1;
  // [PreserveDmiData]
  INT32    PreserveDmiFlag;
  INT32    PreserveType[INI_PRESERVE_TYPE_COUNT];
  // [SecureFlashPlatformIniSetting]
  INT32    SecureFlashPlatformIniFlag;
  // [SelectFlashRom]
  BOOLEAN  SelectFlashRomEnable;
  BOOLEAN  SelectAll;
  INT32    SelectNumber;
  BOOLEAN  AmdDualROM;
} PLATFORM_INI_SETTINGS;

extern PLATFORM_INI_SETTINGS  gPlatformIniSettings;

VOID     SetIniDefaults (VOID);
VOID     NormalizeIniText (IN OUT CHAR8 *Text, IN OUT UINTN *Length);
VOID     LoadOption (IN OUT CHAR8 *Text, IN OUT UINTN *Length);
VOID     CheckLoadOption (IN OUT CHAR8 *Text, IN OUT UINTN *Length);
VOID     ApplyIniSettings (VOID);
VOID     ReadIniSettings (VOID);
BOOLEAN  GetIniValue (IN OUT CHAR8 *Section, IN OUT CHAR8 *Key, OUT CHAR8 *Value);
BOOLEAN  GetIniString (IN CONST CHAR8 *Section, IN CONST CHAR8 *Key, OUT CHAR8 *Value);
INT32    GetIniDecimal (IN CONST CHAR8 *Section, IN CONST CHAR8 *Key, IN INT32 Default);
INT32    GetIniHex (IN CONST CHAR8 *Section, IN CONST CHAR8 *Key, IN INT32 Default);
BOOLEAN  IsIniSectionFound (IN CONST CHAR8 *Section);
/// The first numeric key of the last applied settings text whose value is
/// not a number in its range, as "[Section] Key=Value"; NULL when none.
CONST CHAR8 *IniNumberError (VOID);
VOID     DumpIniSettings (VOID);

/// The kept normalised text (NULL and 0 when nothing is kept).
CONST CHAR8 *GetKeptIniText (OUT UINTN *Length OPTIONAL);
/// TRUE once any settings text (even an empty one) has been kept.
BOOLEAN  IsIniTextKept (VOID);
/// Frees the kept text (the engine's resource release).
VOID     FreeKeptIniText (VOID);

/// Settings-loaded flag of the shell run.
VOID     SetIniSettingsLoaded (IN BOOLEAN Loaded);
BOOLEAN  IsIniSettingsLoaded (VOID);

#endif
