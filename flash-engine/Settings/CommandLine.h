/** @file
  The command-line parser and the option record merged into the switch.
**/
#ifndef FLASH_ENGINE_COMMAND_LINE_H_
#define FLASH_ENGINE_COMMAND_LINE_H_

#include <Base.h>
#include <FunctionalSwitch.h>

#define COMMAND_LINE_FILE_NAME_CHARS    256
#define COMMAND_LINE_TEXT_CHARS         512
#define COMMAND_LINE_BAD_TOKEN_CHARS    32
#define COMMAND_LINE_VALUE_CHARS        256
#define EXTRA_DATA_COUNT                9
#define EXTRA_DATA_VALUE_CHARS          128
#define COMMAND_LINE_DMI_TYPE_COUNT     256
#define COMMAND_LINE_SECURE_TYPE_COUNT  256
#define VRT_VALUE_MAX_CHARS             9
#define FSA_NUMBER_MAX_CHARS            16

//
// Ranges of the numeric option values. A value outside its range, or one
// that is not a number, refuses the option: nothing wraps into a different
// (e.g. near-endless) setting.
//
#define SELECT_ROM_NUMBER_MAX           0xFF       ///< -cs: flash part index
#define PROTECT_AREA_TYPE_MAX           0xFF       ///< -pbi: area type (one byte)
#define FLASH_TYPE_VALUE_MAX            0xFE       ///< -ft: and -sp: area types
#define SMI_RETRY_TIMES_MAX             0xFF       ///< -rt: tries of a ZAPCI call (one byte)
#define SMI_RETRY_DELAY_MAX             1000000    ///< -rt: wait between tries, microseconds (one second)
#define VERIFY_RETRY_MAX                255        ///< -vrt: retries after a failed verify

#define EXTRA_DATA_KIND_FILE    1
#define EXTRA_DATA_KIND_STRING  2
#define EXTRA_DATA_KIND_WORD    3
#define EXTRA_DATA_KIND_DWORD   4

typedef struct {
  CHAR16   *ImageFileName;
  UINT8    EcOnlyRequest;
  UINT8    Help;
  UINT8    SaveRom;
  UINT8    PowerCheckGiven;
  UINT8    CheckAC;
  UINT8    CheckDC;
  UINT8    Confirm;
  UINT8    VerifyChecksum;
  UINT8    SkipModelCheck;
  UINT8    HideIds;
  UINT8    QueryProtectMap;
  UINT8    QueryPrivateMap;
  UINT8    QueryBvdtMap;
  UINT8    QueryRegionMap;
  UINT8    QueryWholeRomMap;
  UINT8    SmiRetryGiven;
  UINT8    SMIErrorRetryCount;
  UINT32   SMIErrorRetryDelay;
  UINT8    VerifyRetryGiven;
  UINT32   VerifyErrorRetryCount;
  UINT8    FlashAll;
  UINT8    FlashAllWithProtectArea;
  UINT8    UseBvdtRomMap;
  UINT8    FlashType[FLASH_TYPE_COUNT];
  UINT8    Bios;
  UINT8    GbE;
  UINT8    ME;
  UINT8    PlatformData;
  UINT8    DESC;
  UINT8    ChipsetRegion[CHIPSET_REGION_COUNT];
  UINT8    SkipRegionCheck;
  UINT8    CompareBeforeWrite;
  UINT8    FlashDeviceGiven;
  UINT8    FlashDevice;
  UINT8    FlashProtectArea;
  UINT32   FlashAreaType;
  UINT8    UpdateFSA;
  UINT32   UpdateOffset;
  UINT32   UpdateSize;
  UINT32   UpdateAddress;
  UINT8    UpdateEcWithBiosAndPercentage;
  UINT8    UpdateEcWithBios;
  UINT8    UpdateEcWithPercentage;
  UINT8    UpdateEc;
  UINT8    FinalActionGiven;
  UINT8    Reboot;
  UINT8    Shutdown;
  UINT8    DoNothing;
  UINT8    ClearCMOS;
  UINT8    UpdateFactoryCopy;
  UINT8    UpdateNvStorage;
  UINT8    SkipSecureBootProtectionCheck;
  UINT8    SkipSecureBootProtectNV;
  UINT32   ExtraDataCount;
  UINT8    ExtraDataIndex[EXTRA_DATA_COUNT];
  UINT8    ExtraDataKind[EXTRA_DATA_COUNT];
  CHAR16   ExtraDataValue[EXTRA_DATA_COUNT][EXTRA_DATA_VALUE_CHARS];
  UINT8    ShowNewBiosId;
  UINT8    ShowCurrentBiosId;
  UINT8    Silent;
  UINT8    SummarizeDisplay;
  UINT8    PreserveDmiData;
  UINT8    PreserveDmiType[COMMAND_LINE_DMI_TYPE_COUNT];
  UINT8    SecureDataNvStorage;
  UINT8    SecureDataOem;
  UINT8    SecureDataVariable;
  UINT8    SecureDataByType;
  UINT8    SecureDataType[COMMAND_LINE_SECURE_TYPE_COUNT];
  UINT8    OemCommand[OEM_COMMAND_COUNT];
  CHAR8    PasswordText[PASSWORD_TEXT_LENGTH];
  UINT8    DirectFlash;
  UINT8    PreserveVariableRegion;
  UINT8    ShowBuildDateTime;
  UINT8    FlatForceFlash;
  UINT8    PauseOnError;
  UINT8    MfgMode;
  UINT8    OemCustomization;
  CHAR8    OemCustomString[OEM_CUSTOM_STRING_LENGTH];
  UINT8    EcBiosOnly;
  UINT8    EspSecureUpdate;
  UINT8    DebugMode;
  UINT8    SelectFlashRom;
  UINT32   SelectNumber;
  UINT8    AmdDualROM;
} COMMAND_LINE_OPTIONS;

extern COMMAND_LINE_OPTIONS  gCommandLineOptions;

VOID     ResetCommandLineOptions (OUT COMMAND_LINE_OPTIONS *Options);
/// Wipes the password held by the option record.
VOID     WipeCommandLinePassword (IN OUT COMMAND_LINE_OPTIONS *Options);
/// Wipes the password of the engine's option record and of the switch; for
/// the end of a run (the password is not needed after it).
VOID     WipeSettingsSecrets (VOID);

BOOLEAN  ParseArguments (IN UINTN Argc, IN CHAR16 **Argv, IN BOOLEAN Packaged,
                         IN CONST CHAR8 *PackageOptions OPTIONAL, OUT CHAR16 *FileName,
                         OUT CHAR16 *CommandLine, OUT CHAR16 *BadToken);
/// ParseArguments into a given option record (ParseArguments uses the engine's).
BOOLEAN  ParseArgumentsInto (IN UINTN Argc, IN CHAR16 **Argv, IN BOOLEAN Packaged,
                             IN CONST CHAR8 *PackageOptions OPTIONAL, OUT CHAR16 *FileName,
                             OUT CHAR16 *CommandLine, OUT CHAR16 *BadToken,
                             IN OUT COMMAND_LINE_OPTIONS *Options);
BOOLEAN  ParseOneOption (IN CHAR16 *Token, IN OUT COMMAND_LINE_OPTIONS *Options);

VOID     CopyAfterColon (IN CONST CHAR8 *Text, OUT CHAR8 *Out, IN UINTN OutSize);
UINT32   DecimalAfterColon (IN CONST CHAR8 *Text);
UINTN    ParseHexList (IN CHAR8 *Text, OUT UINT32 *Values, IN UINTN MaxValues);
BOOLEAN  ParseFsaArguments (IN CONST CHAR8 *Text, OUT UINT32 *Offset, OUT UINT32 *Size,
                            OUT UINT32 *Address);
CHAR16   *StrTokenize (IN CHAR16 *Text OPTIONAL, IN CONST CHAR16 *Delimiters);

VOID     MergeCommandLineToSwitch (IN OUT FUNCTIONAL_SWITCH *Switch,
                                   IN CONST BIOS_CONTROL_SWITCH *BiosControlSwitch OPTIONAL,
                                   IN CONST COMMAND_LINE_OPTIONS *Options OPTIONAL);

#endif
