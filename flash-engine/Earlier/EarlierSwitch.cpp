/** @file
  The packed functional switch of the earlier engine's front end: the
  conversion to and from the engine's own switch, the version rule of the
  copy, and the printed and dumped forms of both switches.

  The packed record is a binary interface with a separately built front
  end: it is read and written only through byte copies and direct member
  access, never through pointers to its (unaligned) members.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>

#include "EarlierEngine.h"
#include "EngineHelpers.h"
#include "EngineLog.h"
#include "EngineSupport.h"

//
// The byte of the run-time part that only the front end's record carries;
// kept here so that it comes back as the front end left it.
//
STATIC UINT8  mRunTimeByte = 0;

// ---------------------------------------------------------------------------
// Conversion
// ---------------------------------------------------------------------------

VOID
EngineSwitchToPacked (
  OUT PACKED_FUNCTIONAL_SWITCH  *Packed,
  IN  CONST FUNCTIONAL_SWITCH   *Switch
  )
{
  PACKED_FUNCTIONAL_SWITCH  P;
  CONST FUNCTIONAL_SWITCH   *S;

  S = Switch;
  ZeroMem (&P, sizeof (P));
  P.StructVersion                 = S->StructVersion;
  P.Confirm                       = S->Confirm;
  P.VerifyChecksum                = S->VerifyChecksum;
  P.SkipModelCheck                = S->SkipModelCheck;
  P.CheckModelName                = S->CheckModelName;
  P.CheckVersion                  = S->CheckVersion;
  P.ShowModelName                 = S->ShowModelName;
  P.ShowVersion                   = S->ShowVersion;
  P.AllowSameVersionUpdate        = S->AllowSameVersionUpdate;
  P.QueryProtectMap               = S->QueryProtectMap;
  P.QueryRegionMap                = S->QueryRegionMap;
  P.QueryWholeRomMap              = S->QueryWholeRomMap;
  P.CheckAC                       = S->CheckAC;
  P.CheckDC                       = S->CheckDC;
  P.SMIErrorRetryCount            = S->SMIErrorRetryCount;
  P.SMIErrorRetryDelay            = S->SMIErrorRetryDelay;
  P.VerifyErrorRetryCount         = S->VerifyErrorRetryCount;
  P.FlashAll                      = S->FlashAll;
  CopyMem (P.FlashType, S->FlashType, sizeof (P.FlashType));
  P.Bios                          = S->Bios;
  P.GbE                           = S->GbE;
  P.ME                            = S->ME;
  P.PlatformData                  = S->PlatformData;
  P.DESC                          = S->DESC;
  P.CompareBeforeWrite            = S->CompareBeforeWrite;
  P.FlashDevice                   = S->FlashDevice;
  P.FlashProtectArea              = S->FlashProtectArea;
  P.FlashAreaType                 = S->FlashAreaType;
  P.UpdateFSA                     = S->UpdateFSA;
  P.UpdateOffset                  = S->UpdateOffset;
  P.UpdateSize                    = S->UpdateSize;
  P.UpdateAddress                 = S->UpdateAddress;
  P.UpdateEcWithBiosAndPercentage = S->UpdateEcWithBiosAndPercentage;
  P.UpdateEcWithPercentage        = S->UpdateEcWithPercentage;
  P.Reboot                        = S->Reboot;
  P.Shutdown                      = S->Shutdown;
  P.ClearCMOS                     = S->ClearCMOS;
  P.OverrideReboot                = S->OverrideReboot;
  P.OverrideShutdown              = S->OverrideShutdown;
  P.OverrideS3                    = S->OverrideS3;
  P.OverrideDoNothing             = S->OverrideDoNothing;
  P.RestoreFactoryCopy            = S->RestoreFactoryCopy;
  P.UpdateFactoryCopy             = S->UpdateFactoryCopy;
  P.UpdateNvStorage               = S->UpdateNvStorage;
  P.SkipSecureBootProtectionCheck = S->SkipSecureBootProtectionCheck;
  P.SkipSecureBootProtectNV       = S->SkipSecureBootProtectNV;
  P.MultiModelName                = S->MultiModelName;
  P.DisableSecureCapsuleFlash     = S->DisableSecureCapsuleFlash;
  P.VendorID                      = S->VendorID;
  P.UpdateEcWithBios              = S->UpdateEcWithBios;
  P.UpdateEc                      = S->UpdateEc;
  P.FlashAllWithProtectArea       = S->FlashAllWithProtectArea;
  P.UseBvdtRomMap                 = S->UseBvdtRomMap;
  P.DebugLog                      = S->DebugLog;
  P.DebugLevel                    = S->DebugLevel;
  CopyMem (P.LogFileName, S->LogFileName, sizeof (P.LogFileName));
  P.AllowAlp                      = S->AllowAlp;
  P.ZAPCIVersion                  = S->ZAPCIVersion;
  P.VerifyAfterWrite              = S->VerifyAfterWrite;
  P.VersionCheckByBios            = S->VersionCheckByBios;
  P.EnableVersionFormat           = S->EnableVersionFormat;
  P.EnableMultiFd                 = S->EnableMultiFd;
  CopyMem (P.MFDFileBios, S->MFDFileBios, sizeof (P.MFDFileBios));
  CopyMem (P.MFDFileMe, S->MFDFileMe, sizeof (P.MFDFileMe));
  CopyMem (P.MFDFileIni, S->MFDFileIni, sizeof (P.MFDFileIni));
  P.ShowNewBiosId                 = S->ShowNewBiosId;
  P.ShowCurrentBiosId             = S->ShowCurrentBiosId;
  P.QuietMode                     = S->Silent;
  P.SummarizeDisplay              = S->SummarizeDisplay;
  P.PreserveDmiData               = S->PreserveDmiData;
  CopyMem (P.PreserveDmiType, S->PreserveDmiType, sizeof (P.PreserveDmiType));
  P.SecureDataNvStorage           = S->SecureDataNvStorage;
  P.SecureDataOem                 = S->SecureDataOem;
  P.SecureDataVariable            = S->SecureDataVariable;
  P.SecureDataByType              = S->SecureDataByType;
  CopyMem (P.SecureDataType, S->SecureDataType, sizeof (P.SecureDataType));
  CopyMem (P.KorvelCommand, S->OemCommand, sizeof (P.KorvelCommand));
  P.RunTimeByte                   = mRunTimeByte;
  CopyMem (P.PasswordText, S->PasswordText, sizeof (P.PasswordText));
  P.DirectFlash                   = S->DirectFlash;
  P.PreserveVariableRegion        = S->PreserveVariableRegion;
  P.ShowBuildDateTime             = S->ShowBuildDateTime;
  P.FlatForceFlash                = S->FlatForceFlash;
  CopyMem (Packed, &P, sizeof (P));
  ZeroMem (&P, sizeof (P));
}

VOID
PackedSwitchToEngine (
  IN     CONST PACKED_FUNCTIONAL_SWITCH  *Packed,
  IN OUT FUNCTIONAL_SWITCH               *Switch
  )
{
  PACKED_FUNCTIONAL_SWITCH  P;
  FUNCTIONAL_SWITCH         *S;

  CopyMem (&P, Packed, sizeof (P));
  S = Switch;
  S->Confirm                       = P.Confirm;
  S->VerifyChecksum                = P.VerifyChecksum;
  S->SkipModelCheck                = P.SkipModelCheck;
  S->CheckModelName                = P.CheckModelName;
  S->CheckVersion                  = P.CheckVersion;
  S->ShowModelName                 = P.ShowModelName;
  S->ShowVersion                   = P.ShowVersion;
  S->AllowSameVersionUpdate        = P.AllowSameVersionUpdate;
  S->QueryProtectMap               = P.QueryProtectMap;
  S->QueryRegionMap                = P.QueryRegionMap;
  S->QueryWholeRomMap              = P.QueryWholeRomMap;
  S->CheckAC                       = P.CheckAC;
  S->CheckDC                       = P.CheckDC;
  S->SMIErrorRetryCount            = P.SMIErrorRetryCount;
  S->SMIErrorRetryDelay            = P.SMIErrorRetryDelay;
  S->VerifyErrorRetryCount         = P.VerifyErrorRetryCount;
  S->FlashAll                      = P.FlashAll;
  CopyMem (S->FlashType, P.FlashType, sizeof (P.FlashType));
  S->Bios                          = P.Bios;
  S->GbE                           = P.GbE;
  S->ME                            = P.ME;
  S->PlatformData                  = P.PlatformData;
  S->DESC                          = P.DESC;
  S->CompareBeforeWrite            = P.CompareBeforeWrite;
  S->FlashDevice                   = P.FlashDevice;
  S->FlashProtectArea              = P.FlashProtectArea;
  S->FlashAreaType                 = P.FlashAreaType;
  S->UpdateFSA                     = P.UpdateFSA;
  S->UpdateOffset                  = P.UpdateOffset;
  S->UpdateSize                    = P.UpdateSize;
  S->UpdateAddress                 = P.UpdateAddress;
  S->UpdateEcWithBiosAndPercentage = P.UpdateEcWithBiosAndPercentage;
  S->UpdateEcWithPercentage        = P.UpdateEcWithPercentage;
  S->Reboot                        = P.Reboot;
  S->Shutdown                      = P.Shutdown;
  S->ClearCMOS                     = P.ClearCMOS;
  S->OverrideReboot                = P.OverrideReboot;
  S->OverrideShutdown              = P.OverrideShutdown;
  S->OverrideS3                    = P.OverrideS3;
  S->OverrideDoNothing             = P.OverrideDoNothing;
  S->RestoreFactoryCopy            = P.RestoreFactoryCopy;
  S->UpdateFactoryCopy             = P.UpdateFactoryCopy;
  S->UpdateNvStorage               = P.UpdateNvStorage;
  S->SkipSecureBootProtectionCheck = P.SkipSecureBootProtectionCheck;
  S->SkipSecureBootProtectNV       = P.SkipSecureBootProtectNV;
  S->MultiModelName                = P.MultiModelName;
  S->DisableSecureCapsuleFlash     = P.DisableSecureCapsuleFlash;
  S->VendorID                      = P.VendorID;
  S->UpdateEcWithBios              = P.UpdateEcWithBios;
  S->UpdateEc                      = P.UpdateEc;
  S->FlashAllWithProtectArea       = P.FlashAllWithProtectArea;
  S->UseBvdtRomMap                 = P.UseBvdtRomMap;
  S->DebugLog                      = P.DebugLog;
  S->DebugLevel                    = P.DebugLevel;
  CopyMem (S->LogFileName, P.LogFileName, sizeof (P.LogFileName));
  S->LogFileName[LOG_FILE_NAME_LENGTH - 1] = 0;
  S->AllowAlp                      = P.AllowAlp;
  S->ZAPCIVersion                  = P.ZAPCIVersion;
  S->VerifyAfterWrite              = P.VerifyAfterWrite;
  S->VersionCheckByBios            = P.VersionCheckByBios;
  S->EnableVersionFormat           = P.EnableVersionFormat;
  S->EnableMultiFd                 = P.EnableMultiFd;
  CopyMem (S->MFDFileBios, P.MFDFileBios, sizeof (P.MFDFileBios));
  CopyMem (S->MFDFileMe, P.MFDFileMe, sizeof (P.MFDFileMe));
  CopyMem (S->MFDFileIni, P.MFDFileIni, sizeof (P.MFDFileIni));
  S->MFDFileBios[MFD_FILE_NAME_LENGTH - 1] = 0;
  S->MFDFileMe[MFD_FILE_NAME_LENGTH - 1]   = 0;
  S->MFDFileIni[MFD_FILE_NAME_LENGTH - 1]  = 0;
  S->ShowNewBiosId                 = P.ShowNewBiosId;
  S->ShowCurrentBiosId             = P.ShowCurrentBiosId;
  S->Silent                        = P.QuietMode;
  S->SummarizeDisplay              = P.SummarizeDisplay;
  S->PreserveDmiData               = P.PreserveDmiData;
  CopyMem (S->PreserveDmiType, P.PreserveDmiType, sizeof (P.PreserveDmiType));
  S->SecureDataNvStorage           = P.SecureDataNvStorage;
  S->SecureDataOem                 = P.SecureDataOem;
  S->SecureDataVariable            = P.SecureDataVariable;
  S->SecureDataByType              = P.SecureDataByType;
  CopyMem (S->SecureDataType, P.SecureDataType, sizeof (P.SecureDataType));
  CopyMem (S->OemCommand, P.KorvelCommand, sizeof (P.KorvelCommand));
  mRunTimeByte                     = P.RunTimeByte;
  CopyMem (S->PasswordText, P.PasswordText, sizeof (P.PasswordText));
  S->DirectFlash                   = P.DirectFlash;
  S->PreserveVariableRegion        = P.PreserveVariableRegion;
  S->ShowBuildDateTime             = P.ShowBuildDateTime;
  S->FlatForceFlash                = P.FlatForceFlash;
  ZeroMem (&P, sizeof (P));
}

// ---------------------------------------------------------------------------
// The version rule
// ---------------------------------------------------------------------------

VOID
CopyFunctionalSwitch (
  OUT PACKED_FUNCTIONAL_SWITCH        *Destination,
  IN  CONST PACKED_FUNCTIONAL_SWITCH  *Source
  )
{
  UINT8        *D;
  CONST UINT8  *S;
  UINT32       DestinationVersion;
  UINT32       SourceVersion;

  TraceEnter (u"CopyFunctionalSwitch");
  D = (UINT8 *)Destination;
  S = (CONST UINT8 *)Source;
  CopyMem (&DestinationVersion, D, sizeof (DestinationVersion));
  CopyMem (&SourceVersion, S, sizeof (SourceVersion));

  if ((DestinationVersion >= 1) && (SourceVersion >= 1)) {
    CopyMem (D + PACKED_SWITCH_V1_FIRST, S + PACKED_SWITCH_V1_FIRST, PACKED_SWITCH_V1_END - PACKED_SWITCH_V1_FIRST);
  }
  if ((DestinationVersion >= 2) && (SourceVersion >= 2)) {
    CopyMem (D + PACKED_SWITCH_V2_FIRST, S + PACKED_SWITCH_V2_FIRST, PACKED_SWITCH_V2_END - PACKED_SWITCH_V2_FIRST);
  }
  if ((DestinationVersion >= 3) && (SourceVersion >= 3)) {
    D[OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, DebugLog)]   = S[OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, DebugLog)];
    D[OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, DebugLevel)] = S[OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, DebugLevel)];
    CopyMem (D + OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, LogFileName), S + OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, LogFileName),
             PACKED_SWITCH_LOG_NAME_LENGTH * sizeof (CHAR16));
    D[OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, EnableMultiFd)] = S[OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, EnableMultiFd)];
    CopyMem (D + OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, MFDFileBios), S + OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, MFDFileBios),
             3 * PACKED_SWITCH_MFD_NAME_LENGTH * sizeof (CHAR16));
  }
  //
  // The run-time part, whatever the versions: bytes 1234-1760 (the
  // KorvelCommand bytes 1761 and 1762 stay), 1763, the password and
  // 1828-1831.
  //
  CopyMem (D + PACKED_SWITCH_RUNTIME_FIRST, S + PACKED_SWITCH_RUNTIME_FIRST, PACKED_SWITCH_RUNTIME_END - PACKED_SWITCH_RUNTIME_FIRST);
  D[OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, RunTimeByte)] = S[OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, RunTimeByte)];
  CopyMem (D + OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, PasswordText), S + OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, PasswordText),
           PACKED_SWITCH_PASSWORD_BYTES);
  CopyMem (D + OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, DirectFlash), S + OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, DirectFlash),
           sizeof (PACKED_FUNCTIONAL_SWITCH) - OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, DirectFlash));
  TraceExit (u"CopyFunctionalSwitch");
}

// ---------------------------------------------------------------------------
// Printed forms
// ---------------------------------------------------------------------------

#define P4(...)  LevelPrint (4, __VA_ARGS__)

VOID
PrintBiosControlSwitch (
  IN CONST BIOS_CONTROL_SWITCH  *Control
  )
{
  P4 (u"\r\n========== BIOS Control Switch Settings Start ==========\r\n");
  P4 (u" StructVersion = %d\r\n", Control->dwVersion);
  P4 (u" CheckModelName = %d\r\n CheckVersion = %d\r\n ShowModelName = %d\r\n ShowVersion = %d\r\n"
      u" AllowSameVersionUpdate = %d\r\n CompareBeforeWrite = %d\r\n VerifyChecksum = %d\r\n AllowAlp = %d\r\n",
      (UINT32)Control->bCheckModelName, (UINT32)Control->bCheckVersion, (UINT32)Control->bShowModelName,
      (UINT32)Control->bShowVersion, (UINT32)Control->bAllowSameVersionUpdate, (UINT32)Control->bCompareBeforeWrite,
      (UINT32)Control->bVerifyChecksum, (UINT32)Control->AllowAlp);
  P4 (u"\r\n=========== BIOS Control Switch Settings End ===========\r\n");
}

VOID
PrintFunctionalSwitch (
  VOID
  )
{
  CONST FUNCTIONAL_SWITCH  *S;
  UINTN                    Index;

  if (!IsFunctionalSwitchInitialized ()) {
    ConsolePrint (u"Functional switch not initialed\r\n");
    return;
  }
  S = &g_sFunctionalSwitch;
  P4 (u"\r\n========== Functional Switch Settings Start ==========\r\n");
  P4 (u"\r\n[Version]\r\n");
  P4 (u" StructVersion = %d\r\n", S->StructVersion);
  P4 (u"\r\n[General]\r\n");
  P4 (u" Confirm = %d\r\n VerifyChecksum = %d\r\n DisableSecureCapsuleFlash = %d\r\n VendorID = 0x%04x\r\n ZAPCIVersion = 0x%04x\r\n",
      (UINT32)S->Confirm, (UINT32)S->VerifyChecksum, (UINT32)S->DisableSecureCapsuleFlash, (UINT32)S->VendorID,
      (UINT32)S->ZAPCIVersion);
  P4 (u"\r\n[Model Name and Version]\r\n");
  P4 (u" SkipModelCheck = %d\r\n CheckModelName = %d\r\n CheckVersion = %d\r\n ShowModelName = %d\r\n ShowVersion = %d\r\n"
      u" AllowSameVersionUpdate = %d\r\n MultiModelName = %d\r\n VersionCheckByBios = %d\r\n EnableVersionFormat = %d\r\n ",
      (UINT32)S->SkipModelCheck, (UINT32)S->CheckModelName, (UINT32)S->CheckVersion, (UINT32)S->ShowModelName,
      (UINT32)S->ShowVersion, (UINT32)S->AllowSameVersionUpdate, (UINT32)S->MultiModelName, (UINT32)S->VersionCheckByBios,
      (UINT32)S->EnableVersionFormat);
  P4 (u"\r\n[Query Map]\r\n");
  P4 (u" QueryProtectMap = %d\r\n QueryRegionMap = %d\r\n", (UINT32)S->QueryProtectMap, (UINT32)S->QueryRegionMap);
  P4 (u"\r\n[AC DC]\r\n");
  P4 (u" CheckAC = %d\r\n CheckDC = %d\r\n", (UINT32)S->CheckAC, (UINT32)S->CheckDC);
  P4 (u"\r\n[Retry Settings]\r\n");
  P4 (u" SMIErrorRetryCount = %d\r\n SMIErrorRetryDelay = %d\r\n VerifyErrorRetryCount = %d\r\n",
      (UINT32)S->SMIErrorRetryCount, S->SMIErrorRetryDelay, S->VerifyErrorRetryCount);
  P4 (u"\r\n[Force Flash Protect Area]\r\n");
  P4 (u" FlashAll = %d\r\n", (UINT32)S->FlashAll);
  for (Index = 0; Index < FLASH_TYPE_COUNT; Index++) {
    if (S->FlashType[Index] != 0) {
      P4 (u" FlashType[%02x] = %d\r\n", (UINT32)Index, (UINT32)S->FlashType[Index]);
    }
  }
  P4 (u" FlashAllWithProtectArea = %d\r\n AllowAlp = %d\r\n", (UINT32)S->FlashAllWithProtectArea, (UINT32)S->AllowAlp);
  P4 (u"\r\n[Flash Region]\r\n");
  P4 (u" Bios = %d\r\n GbE = %d\r\n ME = %d\r\n PlatformData = %d\r\n DESC = %d\r\n", (UINT32)S->Bios, (UINT32)S->GbE,
      (UINT32)S->ME, (UINT32)S->PlatformData, (UINT32)S->DESC);
  P4 (u"\r\n[Flash Option]\r\n");
  P4 (u" CompareBeforeWrite = %d\r\n FlashDevice = %d\r\n VerifyAfterWrite = %d\r\n", (UINT32)S->CompareBeforeWrite,
      (UINT32)S->FlashDevice, (UINT32)S->VerifyAfterWrite);
  P4 (u"\r\n[Partial Flash]\r\n");
  P4 (u" FlashProtectArea = %d\r\n FlashAreaType = %d\r\n UpdateFSA = %d\r\n UpdateOffset = %d\r\n UpdateSize = %d\r\n UpdateAddress = %d\r\n",
      (UINT32)S->FlashProtectArea, S->FlashAreaType, (UINT32)S->UpdateFSA, S->UpdateOffset, S->UpdateSize, S->UpdateAddress);
  P4 (u"\r\n[EC]\r\n");
  P4 (u" UpdateEcWithBiosAndPercentage = %d\r\n UpdateEcWithPercentage = %d\r\n UpdateEcWithBios = %d\r\n UpdateEc = %d\r\n",
      (UINT32)S->UpdateEcWithBiosAndPercentage, (UINT32)S->UpdateEcWithPercentage, (UINT32)S->UpdateEcWithBios,
      (UINT32)S->UpdateEc);
  P4 (u"\r\n[Final Action]\r\n");
  P4 (u" Reboot = %d\r\n Shutdown = %d\r\n ClearCMOS = %d\r\n", (UINT32)S->Reboot, (UINT32)S->Shutdown, (UINT32)S->ClearCMOS);
  P4 (u"\r\n[Secure Flash Action Override]\r\n");
  P4 (u" OverrideReboot = %d\r\n OverrideShutdown = %d\r\n OverrideS3 = %d\r\n OverrideDoNothing = %d\r\n",
      (UINT32)S->OverrideReboot, (UINT32)S->OverrideShutdown, (UINT32)S->OverrideS3, (UINT32)S->OverrideDoNothing);
  P4 (u"\r\n[Factory Copy]\r\n");
  P4 (u" RestoreFactoryCopy = %d\r\n", (UINT32)S->RestoreFactoryCopy);
  P4 (u"\r\n[Security Flash Factory Update]\r\n");
  P4 (u" UpdateFactoryCopy = %d\r\n UpdateNvStorage = %d\r\n", (UINT32)S->UpdateFactoryCopy, (UINT32)S->UpdateNvStorage);
  P4 (u"\r\n[Engineering Error Disable Switch]\r\n");
  P4 (u" SkipSecureBootProtectionCheck = %d\r\n", (UINT32)S->SkipSecureBootProtectionCheck);
  P4 (u"\r\n[Debug Log]\r\n");
  P4 (u" DebugLog = %d\r\n DebugLevel = %d\r\n LogFileName = %s\r\n", (UINT32)S->DebugLog, (UINT32)S->DebugLevel,
      S->LogFileName);
  P4 (u"\r\n[Multi FD]\r\n");
  P4 (u" EnableMultiFd = %d\r\n MFDFileBios = %s\r\n MFDFileMe = %s\r\n MFDFileIni = %s\r\n", (UINT32)S->EnableMultiFd,
      S->MFDFileBios, S->MFDFileMe, S->MFDFileIni);
  P4 (u"\r\n=========== Functional Switch Settings End ===========\r\n");
  PrintBiosControlSwitch (&g_sBiosControlSwitch);
}

// ---------------------------------------------------------------------------
// Name-value dumps
// ---------------------------------------------------------------------------

#define NAME_VALUE_TEXT_LENGTH  256

VOID
DumpNameValueTable (
  IN CONST NAME_VALUE_ROW  *Rows,
  IN CONST VOID *CONST     *Values
  )
{
  CHAR16       Value[NAME_VALUE_TEXT_LENGTH];
  CHAR16       Line[2 * NAME_VALUE_TEXT_LENGTH];
  CONST VOID   *Data;
  UINTN        Index;
  UINT32       Number;
  CONST CHAR8  *Name;
  CONST CHAR8  *Section;
  INT8         Type;
  INT16        Length;

  if ((Rows == NULL) || (Values == NULL)) {
    return;
  }
  for (Index = 0; ; Index++) {
    CopyMem (&Name, (CONST UINT8 *)&Rows[Index] + OFFSET_OF (NAME_VALUE_ROW, Name), sizeof (Name));
    if (Name == NULL) {
      break;
    }
    CopyMem (&Section, (CONST UINT8 *)&Rows[Index] + OFFSET_OF (NAME_VALUE_ROW, Section), sizeof (Section));
    CopyMem (&Type, (CONST UINT8 *)&Rows[Index] + OFFSET_OF (NAME_VALUE_ROW, Type), sizeof (Type));
    CopyMem (&Length, (CONST UINT8 *)&Rows[Index] + OFFSET_OF (NAME_VALUE_ROW, Length), sizeof (Length));
    Data = Values[Index];
    if (Section != NULL) {
      UnicodeSPrint (Line, sizeof (Line), u"\n%a\n", Section);
      P4 (u"%s", Line);
    }
    Value[0] = 0;
    switch (Type) {
      case NAME_VALUE_BYTE:
        UnicodeSPrint (Value, sizeof (Value), u"%d", (UINT32)*(CONST UINT8 *)Data);
        break;
      case NAME_VALUE_UINT32:
        CopyMem (&Number, Data, sizeof (Number));
        UnicodeSPrint (Value, sizeof (Value), u"%d", Number);
        break;
      case NAME_VALUE_CHAR16:
        UnicodeSPrint (Value, sizeof (Value), u"%s", (CONST CHAR16 *)Data);
        break;
      case NAME_VALUE_CHAR8:
        UnicodeSPrint (Value, sizeof (Value), u"%a", (CONST CHAR8 *)Data);
        break;
      case NAME_VALUE_HEX_DUMP:
        UnicodeSPrint (Line, sizeof (Line), u"%s%a=\n", u"", Name);
        P4 (u"%s", Line);
        if (Length > 0) {
          DumpHexBuffer (Data, (UINTN)Length);
        }
        continue;
      default:
        continue;
    }
    UnicodeSPrint (Line, sizeof (Line), u"%a=%s\n", Name, Value);
    P4 (u"%s", Line);
  }
  P4 (u"%s\n", u"");
}

STATIC
VOID
PrintDumpBanner (
  IN CONST CHAR16  *Text
  )
{
  P4 (u"   ###  ###\n  ###  ### \n ###  ###  === %s ===\n###  ###   \n", Text);
}

VOID
DumpControlSwitchTable (
  IN CONST BIOS_CONTROL_SWITCH  *Control
  )
{
  STATIC CONST NAME_VALUE_ROW  Rows[] = {
    { "[Version]",    "dwVersion",               NAME_VALUE_UINT32, 0 },
    { "[ZAPCI 11h]",  "bCheckModelName",         NAME_VALUE_BYTE,   0 },
    { NULL,           "bCheckVersion",           NAME_VALUE_BYTE,   0 },
    { NULL,           "bShowModelName",          NAME_VALUE_BYTE,   0 },
    { NULL,           "bShowVersion",            NAME_VALUE_BYTE,   0 },
    { NULL,           "bAllowSameVersionUpdate", NAME_VALUE_BYTE,   0 },
    { NULL,           "bCompareBeforeWrite",     NAME_VALUE_BYTE,   0 },
    { NULL,           "bVerifyChecksum",         NAME_VALUE_BYTE,   0 },
    { NULL,           NULL,                      0,                 0 }
  };
  CONST VOID  **Values;

  if (Control == NULL) {
    return;
  }
  Values = (CONST VOID **)AllocateZeroPool (ARRAY_SIZE (Rows) * sizeof (VOID *));
  if (Values == NULL) {
    return;
  }
  Values[0] = &Control->dwVersion;
  Values[1] = &Control->bCheckModelName;
  Values[2] = &Control->bCheckVersion;
  Values[3] = &Control->bShowModelName;
  Values[4] = &Control->bShowVersion;
  Values[5] = &Control->bAllowSameVersionUpdate;
  Values[6] = &Control->bCompareBeforeWrite;
  Values[7] = &Control->bVerifyChecksum;
  PrintDumpBanner (u"Control Switch Start");
  DumpNameValueTable (Rows, Values);
  PrintDumpBanner (u"Control Switch End");
  FreePool ((VOID *)Values);
}

VOID
ResetEarlierSwitchState (
  VOID
  )
{
  mRunTimeByte = 0;
}
