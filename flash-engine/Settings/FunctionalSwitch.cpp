/** @file
  The engine's settings record: defaults, the once-per-load rule and the
  merge of the BIOS control switches and platform.ini.
**/
#include <FunctionalSwitch.h>
#include "PlatformIni.h"
#include "SettingsExternal.h"
#include "SettingsInternal.h"
#include "EngineBuild.h"

// Holds the engine's settings record and builds it in layers. InitialFunctionalSwitch puts in the
// built-in defaults once, or again when forced, and MergeBiosSettingsToSwitch then lays the BIOS
// control switches and the parsed platform.ini over them. Some fields are plainly assigned by the
// merge and others are only raised, so what was in the record before the merge matters. Both
// records are globals shared with the rest of the engine, and mSwitchInitialized is the only guard
// against a second default pass.
FUNCTIONAL_SWITCH    g_sFunctionalSwitch;
BIOS_CONTROL_SWITCH  g_sBiosControlSwitch;

// Set by InitialFunctionalSwitch and also by DisableAllCheck; nothing here sets it back to FALSE.
STATIC BOOLEAN  mSwitchInitialized = FALSE;

BOOLEAN
IsFunctionalSwitchInitialized (
  VOID
  )
{
  return mSwitchInitialized;
}

STATIC VOID
SetSwitchDefaults (
  OUT FUNCTIONAL_SWITCH  *Switch
  )
{
  // The whole record is cleared first, so a field that is not named below starts at zero, for
  // example Shutdown, Silent and FlashAll.
  SettingsZero (Switch, sizeof (*Switch));
  Switch->StructVersion          = FUNCTIONAL_SWITCH_VERSION;
  Switch->CheckModelName         = 1;
  Switch->CheckVersion           = 1;
  Switch->ShowModelName          = 1;
  Switch->ShowVersion            = 1;
  Switch->AllowSameVersionUpdate = 1;
  Switch->CheckAC                = 1;
  Switch->SMIErrorRetryCount     = 5;
  Switch->SMIErrorRetryDelay     = 100;
  Switch->VerifyErrorRetryCount  = 3;
  // Marks every chipset region slot as empty; the merge overwrites only the slots that
  // platform.ini really uses.
  SetMem (Switch->ChipsetRegion, sizeof (Switch->ChipsetRegion), CHIPSET_REGION_EMPTY);
  Switch->CompareBeforeWrite     = 1;
  Switch->Reboot                 = 1;
  Switch->VendorID               = DEFAULT_ENGINE_VENDOR_ID;
  Switch->ZAPCIVersion           = DEFAULT_ZAPCI_VERSION;
  Switch->VerifyAfterWrite       = 1;
  Switch->EcBlockSize            = 64;
}

STATIC VOID
SetBiosControlDefaults (
  OUT BIOS_CONTROL_SWITCH  *Control
  )
{
  Control->dwVersion               = BIOS_CONTROL_SWITCH_VERSION;
  Control->bCheckModelName         = 1;
  Control->bCheckVersion           = 1;
  Control->bShowModelName          = 1;
  Control->bShowVersion            = 1;
  Control->bAllowSameVersionUpdate = 1;
  Control->bCompareBeforeWrite     = 1;
  Control->bVerifyChecksum         = 1;
  Control->AllowAlp                = 0;
}

VOID
InitialFunctionalSwitch (
  IN BOOLEAN  Force
  )
{
  TraceEnter (u"InitialFunctionalSwitch");
  // A second call without Force leaves the record as it is, so settings merged since the first
  // call are not thrown away.
  if (mSwitchInitialized && !Force) {
    TraceExit (u"InitialFunctionalSwitch (Already initialed)");
    return;
  }
  // The password of an earlier run must not survive in the released record.
  SettingsZero (g_sFunctionalSwitch.PasswordText, sizeof (g_sFunctionalSwitch.PasswordText));
  SetSwitchDefaults (&g_sFunctionalSwitch);
  // The control switches get their defaults on the first pass only. A forced reset rebuilds the
  // functional switch but keeps whatever g_sBiosControlSwitch holds by then.
  if (!mSwitchInitialized) {
    SetBiosControlDefaults (&g_sBiosControlSwitch);
  }
  mSwitchInitialized = TRUE;
  TraceExit (u"InitialFunctionalSwitch");
}

VOID
DisableAllCheck (
  VOID
  )
{
  g_sFunctionalSwitch.Confirm        = 0;
  g_sFunctionalSwitch.VerifyChecksum = 0;
  g_sFunctionalSwitch.CheckAC        = 0;
  g_sFunctionalSwitch.CheckDC        = 0;
  // Marking the record as initialised keeps a later unforced InitialFunctionalSwitch from turning
  // CheckAC back on. A forced call still restores the defaults.
  mSwitchInitialized                 = TRUE;
}

//
// Copies a settings string into a shorter switch field. A text that does
// not fit is cut at the field (its terminator always kept).
//
STATIC VOID
CopyIniText (
  OUT CHAR8        *Dst,
  IN  UINTN        DstSize,
  IN  CONST CHAR8  *Src
  )
{
  UINTN  Length;

  // The limit of DstSize - 1 leaves the last zero byte in place as terminator: an 8-byte field
  // takes 7 characters of a longer text. DstSize must be at least 1, or the subtraction wraps.
  Length = SettingsAsciiLength (Src, DstSize - 1);
  SettingsZero (Dst, DstSize);
  CopyMem (Dst, Src, Length);
}

STATIC UINT8
IsOne (
  IN INT32  Value
  )
{
  // Only the value 1 counts as on; 0, 2 or a negative number gives 0.
  return (UINT8)(Value == 1 ? 1 : 0);
}

VOID
MergeBiosSettingsToSwitch (
  IN OUT FUNCTIONAL_SWITCH                    *Switch,
  IN     CONST BIOS_CONTROL_SWITCH            *BiosControlSwitch,
  IN     CONST struct _PLATFORM_INI_SETTINGS  *IniSettings
  )
{
  CONST PLATFORM_INI_SETTINGS  *Ini;
  UINTN                        Index;

  // With any of the three records missing the switch stays untouched; there is no partial merge.
  if (Switch == NULL || BiosControlSwitch == NULL || IniSettings == NULL) {
    return;
  }
  Ini = IniSettings;

  Switch->VerifyChecksum            = BiosControlSwitch->bVerifyChecksum;
  Switch->DisableSecureCapsuleFlash = Ini->DisableSecureCapsuleFlash;
  //
  // Lines under !kEarlierEngineBuild merge what only the current engine
  // has; the earlier engine's merge leaves those fields alone.
  //
  if (!kEarlierEngineBuild) {
    Switch->SkipImageSizeCheck = Ini->SkipImageSizeCheck;
  }

  // 3 leaves the decision to the BIOS control switch, 2 checks against several model names, 1
  // forces the check, and any other value, 0 included, turns it off. MultiModelName is only raised
  // here, not cleared.
  switch (Ini->PlatformCheckFlag) {
    case 3:
      Switch->CheckModelName = BiosControlSwitch->bCheckModelName;
      break;
    case 2:
      Switch->MultiModelName = 1;
      Switch->CheckModelName = 1;
      break;
    case 1:
      Switch->CheckModelName = 1;
      break;
    default:
      Switch->CheckModelName = 0;
      break;
  }

  // Same scheme as the platform check without the multi-name case: 2 follows the BIOS, 1 forces
  // the check, anything else disables it.
  switch (Ini->BiosVersionCheckFlag) {
    case 2:
      Switch->CheckVersion = BiosControlSwitch->bCheckVersion;
      break;
    case 1:
      Switch->CheckVersion = 1;
      break;
    default:
      Switch->CheckVersion = 0;
      break;
  }

  // The current engine replaces ShowModelName and ShowVersion further down with the [UI] values;
  // only the earlier engine ends up with these two.
  Switch->ShowModelName          = BiosControlSwitch->bShowModelName;
  Switch->ShowVersion            = BiosControlSwitch->bShowVersion;
  Switch->AllowSameVersionUpdate = BiosControlSwitch->bAllowSameVersionUpdate;

  Switch->VersionCheckByBios  = Ini->CheckByBios;
  Switch->EnableVersionFormat = Ini->BIOSVFEnable;

  Switch->CheckAC = IsOne (Ini->AcFlag);
  Switch->CheckDC = IsOne (Ini->BatteryCheck);

  if (!kEarlierEngineBuild) {
    CopyIniText (Switch->MessageString3, sizeof (Switch->MessageString3), Ini->MessageString[3]);
    // The power messages sit in consecutive table entries from 4 on, so PowerMessage[0] comes from
    // MessageString[4].
    for (Index = 0; Index < POWER_MESSAGE_COUNT; Index++) {
      CopyIniText (Switch->PowerMessage[Index], sizeof (Switch->PowerMessage[Index]), Ini->MessageString[4 + Index]);
    }
  }

  // The key reader accepts 1 to 255 for SMIErrorRetry, so an accepted value fits the byte. Without
  // that range, 300 would turn into 44 here.
  Switch->SMIErrorRetryCount    = (UINT8)Ini->SMIErrorRetry;
  Switch->SMIErrorRetryDelay    = (UINT32)Ini->SMIErrorRetryDelay;
  Switch->VerifyErrorRetryCount = (UINT32)Ini->VerifyErrorRetry;

  // The area flags from here to UseBvdtRomMap are only raised. A zero in platform.ini does not
  // withdraw a flag that is already set in the record.
  if (Ini->ForceAll) {
    Switch->FlashAll = 1;
  }
  for (Index = 0; Index < FLASH_TYPE_COUNT; Index++) {
    if (Ini->AreaType[Index]) {
      Switch->FlashType[Index] = 1;
    }
  }
  if (Ini->Alp) {
    Switch->FlashAllWithProtectArea = 1;
  }
  if (Ini->UseBvdtRomMap) {
    Switch->UseBvdtRomMap = 1;
  }

  Switch->AllowAlp = BiosControlSwitch->AllowAlp;

  // Has to follow the two check switches above, because it overrides whatever they chose for
  // CheckModelName and CheckVersion.
  if (Ini->FlatForceFlashEnable) {
    Switch->FlatForceFlash = 1;
    Switch->SkipModelCheck = 1;
    Switch->CheckModelName = 0;
    Switch->CheckVersion   = 0;
  }

  if (Ini->RegionBios == 1) {
    Switch->Bios = 1;
  }
  if (Ini->RegionGbE == 1) {
    Switch->GbE = 1;
  }
  if (Ini->RegionMe == 1) {
    Switch->ME = 1;
  }
  if (Ini->RegionPlatformData == 1) {
    Switch->PlatformData = 1;
  }
  if (Ini->RegionDesc == 1) {
    Switch->DESC = 1;
  }
  if (!kEarlierEngineBuild) {
    for (Index = 0; Index < CHIPSET_REGION_COUNT; Index++) {
      // An unused slot keeps the value already in the switch, which is the empty marker after a
      // default pass.
      if (Ini->ChipsetRegion[Index] != INI_CHIPSET_REGION_UNUSED) {
        Switch->ChipsetRegion[Index] = (UINT8)Ini->ChipsetRegion[Index];
      }
    }
    if (Ini->SkipRegionCheck) {
      Switch->SkipRegionCheck = 1;
    }
    if (Ini->DirectFlashEnable) {
      Switch->DirectFlash = 1;
    }
  }

  // Either source can turn the compare off, and neither turns it on again; the 1 comes from
  // SetSwitchDefaults.
  if (Ini->DisableCompare == 1 || BiosControlSwitch->bCompareBeforeWrite == 0) {
    Switch->CompareBeforeWrite = 0;
  }
  Switch->VerifyAfterWrite = (UINT8)(Ini->DisableVerify == 0 ? 1 : 0);

  if (!kEarlierEngineBuild) {
    if (Ini->EcBiosOnly == 1) {
      Switch->EcBiosOnly = 1;
    }
    if (Ini->EcAction20h == 1) {
      Switch->EcAction20h = 1;
    }
    Switch->EcBlockSize = (UINT32)Ini->EcBlockSize;
    if (Ini->EcIgnore21h == 1) {
      Switch->EcIgnore21h = 1;
    }
    CopyIniText (Switch->MessageString8, sizeof (Switch->MessageString8), Ini->MessageString[8]);
  }

  // Action 2 leaves Reboot as it was, which is 1 after the defaults. Action 1 ends with Shutdown
  // set and Reboot clear, and action 0 with both clear.
  if (Ini->FlashCompleteAction != 2) {
    Switch->Reboot = 0;
  }
  if constexpr (kEarlierEngineBuild) {
    // Action 1 turns the shutdown on; nothing here turns it off.
    if (Ini->FlashCompleteAction == 1) {
      Switch->Shutdown = 1;
    }
  } else {
    Switch->Shutdown           = IsOne (Ini->FlashCompleteAction);
    Switch->FlashCompletePause = Ini->FlashCompletePause;
    CopyIniText (Switch->MessageString2, sizeof (Switch->MessageString2), Ini->MessageString[2]);
  }

  // For actions 0 to 3 exactly one of the four override flags becomes 1. With the section disabled
  // all four keep their earlier values.
  if (Ini->EnableFlashSecureBIOSOverride) {
    Switch->OverrideReboot    = (UINT8)(Ini->SecureOverrideAction == 1);
    Switch->OverrideShutdown  = (UINT8)(Ini->SecureOverrideAction == 2);
    Switch->OverrideS3        = (UINT8)(Ini->SecureOverrideAction == 0);
    Switch->OverrideDoNothing = (UINT8)(Ini->SecureOverrideAction == 3);
  }

  Switch->RestoreFactoryCopy            = Ini->FactoryRestore;
  Switch->UpdateFactoryCopy             = Ini->UpdateFactoryCopy;
  Switch->UpdateNvStorage               = Ini->UpdateNvStorage;
  Switch->SkipSecureBootProtectionCheck = Ini->SkipSecureBootProtectionCheck;

  if (Ini->SkipSecureBootProtectNV) {
    Switch->SkipSecureBootProtectNV = 1;
  }

  Switch->DebugLog   = IsOne (Ini->LogFlag);
  // ReadIniSettings limits the level to 0 to 4, so the narrowing loses nothing.
  Switch->DebugLevel = (UINT8)Ini->LogLevel;
  SettingsZero (Switch->LogFileName, sizeof (Switch->LogFileName));
  for (Index = 0; Index < LOG_FILE_NAME_LENGTH - 1 && Ini->LogFileName[Index] != '\0'; Index++) {
    // Going through UINT8 prevents sign extension where CHAR8 is signed: byte 0xE9 becomes 0x00E9
    // and not 0xFFE9. The loop stops one short of the field, so the cleared last element ends the
    // name.
    Switch->LogFileName[Index] = (CHAR16)(UINT8)Ini->LogFileName[Index];
  }

  Switch->EnableMultiFd = IsOne (Ini->MultiFdFlag);

  Switch->SummarizeDisplay = (UINT8)(Ini->SummarizeDisplay == 1);
  // Everything below belongs to the current engine only.
  if constexpr (kEarlierEngineBuild) {
    return;
  }
  Switch->DisableAccessRightWarningMessage = (UINT8)(Ini->DisableAccessRightWarningMessage == 1);
  Switch->Silent                           = (UINT8)(Ini->Silent == 1);
  Switch->ShowModelName                    = (UINT8)(Ini->DisplayID == 1);
  Switch->ShowVersion                      = (UINT8)(Ini->VersionInfo == 1);
  Switch->HideBannerInfo                   = (UINT8)(Ini->TamrikInfo == 0);

  if (Ini->ViaEsp) {
    Switch->EspSecureUpdate = 1;
  }

  Switch->AutoWakeup         = Ini->AutoWakeupFlag;
  Switch->AutoWakeupInterval = (UINT32)Ini->AutoWakeupInterval;

  // Flag 1 preserves every type, flag 2 only the listed ones. A higher flag sets PreserveDmiData
  // but adds no type.
  if (Ini->PreserveDmiFlag > 0) {
    Switch->PreserveDmiData = 1;
    if (Ini->PreserveDmiFlag == 1) {
      SetMem (Switch->PreserveDmiType, sizeof (Switch->PreserveDmiType), 1);
    } else if (Ini->PreserveDmiFlag == 2) {
      for (Index = 0; Index < INI_PRESERVE_TYPE_COUNT; Index++) {
        INT32  Type = Ini->PreserveType[Index];
        // A type outside 1-255 names no SMBIOS structure: the slot is skipped.
        if (Type > 0 && Type < PRESERVE_DMI_TYPE_COUNT) {
          Switch->PreserveDmiType[Type] = 1;
        }
      }
    }
  }

  Switch->SelectFlashRom = Ini->SelectFlashRomEnable;
  Switch->SelectAll      = Ini->SelectAll;
  Switch->SelectNumber   = (UINT32)Ini->SelectNumber;
  Switch->AmdDualROM     = Ini->AmdDualROM;
}
