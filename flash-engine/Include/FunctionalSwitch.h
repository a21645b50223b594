/** @file
  The engine's one record of effective settings (FUNCTIONAL_SWITCH) and the
  control switches the BIOS hands back with its platform information
  (BIOS_CONTROL_SWITCH).

  The switch is filled in layers: built-in defaults (once per engine load),
  then the BIOS control switches together with platform.ini, then the command
  line. Every flow of the engine reads it.
**/
#ifndef FLASH_ENGINE_FUNCTIONAL_SWITCH_H_
#define FLASH_ENGINE_FUNCTIONAL_SWITCH_H_

#include <Base.h>

#define FUNCTIONAL_SWITCH_VERSION         3
#define BIOS_CONTROL_SWITCH_VERSION       2

#define FLASH_TYPE_COUNT                  255
#define CHIPSET_REGION_COUNT              10
#define CHIPSET_REGION_EMPTY              0xFF
#define LOG_FILE_NAME_LENGTH              256
#define MFD_FILE_NAME_LENGTH              64
#define PRESERVE_DMI_TYPE_COUNT           256
#define SECURE_DATA_TYPE_COUNT            255
#define OEM_COMMAND_COUNT                 9
#define PASSWORD_TEXT_LENGTH              64
#define MESSAGE_STRING2_LENGTH            256
#define MESSAGE_STRING3_LENGTH            80
#define POWER_MESSAGE_COUNT               4
#define POWER_MESSAGE_LENGTH              256
#define MESSAGE_STRING8_LENGTH            256
#define OEM_CUSTOM_STRING_LENGTH          64

//
// Order of the OEM command flags in FUNCTIONAL_SWITCH.OemCommand (and in the
// nine bytes of the KorvelCommandData variable).
//
#define OEM_COMMAND_FORCEIT               0
#define OEM_COMMAND_FORCETYPE             1
#define OEM_COMMAND_NOPAUSE               2
#define OEM_COMMAND_REBRAND               3
#define OEM_COMMAND_RET2DOS               4
#define OEM_COMMAND_WRITEHDRFILE          5
#define OEM_COMMAND_WIPECLEAN             6
#define OEM_COMMAND_FACTORY               7
#define OEM_COMMAND_NOREBOOT              8

#define DEFAULT_ENGINE_VENDOR_ID          0x1656
#define DEFAULT_ZAPCI_VERSION             0x1808

typedef struct {
  UINT32   StructVersion;
  UINT8    Confirm;
  UINT8    VerifyChecksum;
  UINT8    SkipModelCheck;
  UINT8    CheckModelName;
  UINT8    CheckVersion;
  UINT8    ShowModelName;
  UINT8    ShowVersion;
  UINT8    AllowSameVersionUpdate;
  UINT8    QueryProtectMap;
  UINT8    QueryPrivateMap;
  UINT8    QueryBvdtMap;
  UINT8    QueryRegionMap;
  UINT8    QueryWholeRomMap;
  UINT8    CheckAC;
  UINT8    CheckDC;
  UINT8    SMIErrorRetryCount;
  UINT32   SMIErrorRetryDelay;
  UINT32   VerifyErrorRetryCount;
  UINT8    FlashAll;
  UINT8    FlashType[FLASH_TYPE_COUNT];
  UINT8    Bios;
  UINT8    GbE;
  UINT8    ME;
  UINT8    PlatformData;
  UINT8    DESC;
  UINT8    ChipsetRegion[CHIPSET_REGION_COUNT];
  UINT8    SkipRegionCheck;
  UINT8    CompareBeforeWrite;
  UINT8    FlashDevice;
  UINT8    FlashProtectArea;
  UINT32   FlashAreaType;
  UINT8    UpdateFSA;
  UINT32   UpdateOffset;
  UINT32   UpdateSize;
  UINT32   UpdateAddress;
  UINT8    UpdateEcWithBiosAndPercentage;
  UINT8    UpdateEcWithPercentage;
  UINT8    Reboot;
  UINT8    Shutdown;
  UINT8    ClearCMOS;
  UINT8    OverrideReboot;
  UINT8    OverrideShutdown;
  UINT8    OverrideS3;
  UINT8    OverrideDoNothing;
  UINT8    RestoreFactoryCopy;
  UINT8    UpdateFactoryCopy;
  UINT8    UpdateNvStorage;
  UINT8    SkipSecureBootProtectionCheck;
  UINT8    SkipSecureBootProtectNV;
  UINT8    MultiModelName;
  UINT8    DisableSecureCapsuleFlash;
  UINT16   VendorID;
  UINT8    UpdateEcWithBios;
  UINT8    UpdateEc;
  UINT8    FlashAllWithProtectArea;
  UINT8    UseBvdtRomMap;
  UINT8    DebugLog;
  UINT8    DebugLevel;
  CHAR16   LogFileName[LOG_FILE_NAME_LENGTH];
  UINT8    AllowAlp;
  UINT16   ZAPCIVersion;
  UINT8    VerifyAfterWrite;
  UINT8    VersionCheckByBios;
  UINT8    EnableVersionFormat;
  UINT8    EnableMultiFd;
  CHAR16   MFDFileBios[MFD_FILE_NAME_LENGTH];
  CHAR16   MFDFileMe[MFD_FILE_NAME_LENGTH];
  CHAR16   MFDFileIni[MFD_FILE_NAME_LENGTH];
  UINT8    ShowNewBiosId;
  UINT8    ShowCurrentBiosId;
  UINT8    Silent;
  UINT8    SummarizeDisplay;
  UINT8    PreserveDmiData;
  UINT8    PreserveDmiType[PRESERVE_DMI_TYPE_COUNT];
  UINT8    SecureDataNvStorage;
  UINT8    SecureDataOem;
  UINT8    SecureDataVariable;
  UINT8    SecureDataByType;
  UINT8    SecureDataType[SECURE_DATA_TYPE_COUNT];
  UINT8    OemCommand[OEM_COMMAND_COUNT];
  CHAR8    PasswordText[PASSWORD_TEXT_LENGTH];
  UINT8    DirectFlash;
  UINT8    PreserveVariableRegion;
  UINT8    ShowBuildDateTime;
  UINT8    FlatForceFlash;
  UINT8    EspSecureUpdate;
  UINT8    FlashCompletePause;
  CHAR8    MessageString2[MESSAGE_STRING2_LENGTH];
  CHAR8    MessageString3[MESSAGE_STRING3_LENGTH];
  UINT8    AutoWakeup;
  UINT32   AutoWakeupInterval;
  UINT8    DisableAccessRightWarningMessage;
  CHAR8    PowerMessage[POWER_MESSAGE_COUNT][POWER_MESSAGE_LENGTH];
  CHAR8    MessageString8[MESSAGE_STRING8_LENGTH];
  UINT8    MfgMode;
  UINT8    OemCustomization;
  CHAR8    OemCustomString[OEM_CUSTOM_STRING_LENGTH];
  UINT8    NativeMeOnlyImage;
  UINT8    EcBiosOnly;
  UINT8    EcAction20h;
  UINT32   EcBlockSize;
  UINT8    EcIgnore21h;
  UINT8    DebugMode;
  UINT8    SelectFlashRom;
  UINT8    SelectAll;
  UINT32   SelectNumber;
  UINT8    SkipImageSizeCheck;
  UINT8    HideBannerInfo;
  UINT8    AmdDualROM;
} FUNCTIONAL_SWITCH;

//
// Control switches the BIOS returns with its platform information (ZAPCI 11h).
//
typedef struct {
  UINT32   dwVersion;
  UINT8    bCheckModelName;
  UINT8    bCheckVersion;
  UINT8    bShowModelName;
  UINT8    bShowVersion;
  UINT8    bAllowSameVersionUpdate;
  UINT8    bCompareBeforeWrite;
  UINT8    bVerifyChecksum;
  UINT8    AllowAlp;
} BIOS_CONTROL_SWITCH;

static_assert (sizeof (BIOS_CONTROL_SWITCH) == 12, "BIOS_CONTROL_SWITCH layout");

//
// The engine's instances.
//
extern FUNCTIONAL_SWITCH    g_sFunctionalSwitch;
extern BIOS_CONTROL_SWITCH  g_sBiosControlSwitch;

struct _PLATFORM_INI_SETTINGS;

/**
  Set the switch to its defaults once per engine load. With Force the
  defaults are restored even when the switch is already initialised; the BIOS
  control switch gets its defaults only the first time.
**/
VOID
InitialFunctionalSwitch (
  IN BOOLEAN  Force
  );

/**
  Clear the confirmation, checksum and power checks and mark the switch
  initialised, so that a later InitialFunctionalSwitch (FALSE) keeps them.
**/
VOID
DisableAllCheck (
  VOID
  );

/**
  Merge the BIOS control switches and the platform.ini settings into Switch.
  Where a field is written from both, the ini wins.
**/
VOID
MergeBiosSettingsToSwitch (
  IN OUT FUNCTIONAL_SWITCH             *Switch,
  IN     CONST BIOS_CONTROL_SWITCH     *BiosControlSwitch,
  IN     CONST struct _PLATFORM_INI_SETTINGS *IniSettings
  );

/**
  TRUE once InitialFunctionalSwitch or DisableAllCheck has run in this load.
**/
BOOLEAN
IsFunctionalSwitchInitialized (
  VOID
  );

#endif
