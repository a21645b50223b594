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

//
// The fields both records have: scalars of the same name, arrays (packed
// name, engine name) of the same size. QuietMode is the engine's Silent;
// StructVersion and the run-time byte only the packed record has.
//
#define SWITCH_SCALARS(X) \
  X (Confirm) X (VerifyChecksum) X (SkipModelCheck) X (CheckModelName) \
  X (CheckVersion) X (ShowModelName) X (ShowVersion) X (AllowSameVersionUpdate) \
  X (QueryProtectMap) X (QueryRegionMap) X (QueryWholeRomMap) X (CheckAC) \
  X (CheckDC) X (SMIErrorRetryCount) X (SMIErrorRetryDelay) X (VerifyErrorRetryCount) \
  X (FlashAll) X (Bios) X (GbE) X (ME) \
  X (PlatformData) X (DESC) X (CompareBeforeWrite) X (FlashDevice) \
  X (FlashProtectArea) X (FlashAreaType) X (UpdateFSA) X (UpdateOffset) \
  X (UpdateSize) X (UpdateAddress) X (UpdateEcWithBiosAndPercentage) X (UpdateEcWithPercentage) \
  X (Reboot) X (Shutdown) X (ClearCMOS) X (OverrideReboot) \
  X (OverrideShutdown) X (OverrideS3) X (OverrideDoNothing) X (RestoreFactoryCopy) \
  X (UpdateFactoryCopy) X (UpdateNvStorage) X (SkipSecureBootProtectionCheck) X (SkipSecureBootProtectNV) \
  X (MultiModelName) X (DisableSecureCapsuleFlash) X (VendorID) X (UpdateEcWithBios) \
  X (UpdateEc) X (FlashAllWithProtectArea) X (UseBvdtRomMap) X (DebugLog) \
  X (DebugLevel) X (AllowAlp) X (ZAPCIVersion) X (VerifyAfterWrite) \
  X (VersionCheckByBios) X (EnableVersionFormat) X (EnableMultiFd) X (ShowNewBiosId) \
  X (ShowCurrentBiosId) X (SummarizeDisplay) X (PreserveDmiData) X (SecureDataNvStorage) \
  X (SecureDataOem) X (SecureDataVariable) X (SecureDataByType) X (DirectFlash) \
  X (PreserveVariableRegion) X (ShowBuildDateTime) X (FlatForceFlash)

// Each pair names the packed array first and the engine array second. Two names differ only for
// KorvelCommand, which the engine keeps as OemCommand. The list drives the size check below and
// both conversion directions, so an array added here is covered by all three at once.
#define SWITCH_ARRAYS(X) \
  X (FlashType, FlashType) \
  X (LogFileName, LogFileName) \
  X (MFDFileBios, MFDFileBios) \
  X (MFDFileMe, MFDFileMe) \
  X (MFDFileIni, MFDFileIni) \
  X (PreserveDmiType, PreserveDmiType) \
  X (SecureDataType, SecureDataType) \
  X (KorvelCommand, OemCommand) \
  X (PasswordText, PasswordText)

// The null pointers are never followed, because sizeof does not evaluate its operand. Only the
// arrays are checked: they move as raw bytes, where a size difference would overrun or cut the
// shorter one, while scalars go through an assignment that converts between widths.
#define SAME_ARRAY_SIZE(PackedField, EngineField) \
  static_assert (sizeof (((PACKED_FUNCTIONAL_SWITCH *)0)->PackedField) == sizeof (((FUNCTIONAL_SWITCH *)0)->EngineField), \
                 #PackedField " size");
SWITCH_ARRAYS (SAME_ARRAY_SIZE)

VOID
EngineSwitchToPacked (
  OUT PACKED_FUNCTIONAL_SWITCH  *Packed,
  IN  CONST FUNCTIONAL_SWITCH   *Switch
  )
{
  // The record is built in a local copy and handed over in one byte copy, so no store goes through
  // a pointer to a member of the caller's record.
  PACKED_FUNCTIONAL_SWITCH  P;

  // Clearing first gives a defined zero to any byte of the record that none of the assignments
  // below fill.
  ZeroMem (&P, sizeof (P));
#define TO_PACKED(Field)               P.Field = Switch->Field;
// The length is the packed array's size; the size assertion above guarantees that the engine's
// array has just as many bytes.
#define ARRAY_TO_PACKED(Field, Engine) CopyMem (P.Field, Switch->Engine, sizeof (P.Field));
  SWITCH_SCALARS (TO_PACKED)
  SWITCH_ARRAYS (ARRAY_TO_PACKED)
#undef TO_PACKED
#undef ARRAY_TO_PACKED
  P.StructVersion = Switch->StructVersion;
  // The two names for the quiet setting keep this field out of the scalar list, so it has to be
  // carried by hand in both directions.
  P.QuietMode     = Switch->Silent;
  // This is the value the last PackedSwitchToEngine call stored, or 0 when there has been none
  // since start-up or since ResetEarlierSwitchState.
  P.RunTimeByte   = mRunTimeByte;
  CopyMem (Packed, &P, sizeof (P));
  // The local copy includes the password bytes, so it is cleared once the caller has the record.
  ZeroMem (&P, sizeof (P));
}

// Unpacks the front end's record into the engine's switch through a local copy. StructVersion is
// not taken over: the engine's switch keeps the one it had, although EngineSwitchToPacked does
// send it out. Engine fields outside the two lists, Silent and the text endings also keep their
// values, which is why Switch is both input and output.
VOID
PackedSwitchToEngine (
  IN     CONST PACKED_FUNCTIONAL_SWITCH  *Packed,
  IN OUT FUNCTIONAL_SWITCH               *Switch
  )
{
  PACKED_FUNCTIONAL_SWITCH  P;

  // Working from a copy lets the caller's record sit at any address and keeps the source
  // unchanged, since the conversion only reads from it.
  CopyMem (&P, Packed, sizeof (P));
#define TO_ENGINE(Field)               Switch->Field = P.Field;
#define ARRAY_TO_ENGINE(Field, Engine) CopyMem (Switch->Engine, P.Field, sizeof (P.Field));
  // Scalars are stored without a range check, so a value such as an out-of-range retry count
  // reaches the engine just as it was sent.
  SWITCH_SCALARS (TO_ENGINE)
  SWITCH_ARRAYS (ARRAY_TO_ENGINE)
#undef TO_ENGINE
#undef ARRAY_TO_ENGINE
  Switch->Silent = P.QuietMode;
  // The engine's switch has no field for this byte, so it is parked in the module variable until
  // the next EngineSwitchToPacked. There is one such variable for the whole module: converting a
  // second record replaces the byte of the first.
  mRunTimeByte   = P.RunTimeByte;
  //
  // The texts end inside their buffers whatever the front end sent.
  //
  Switch->LogFileName[LOG_FILE_NAME_LENGTH - 1] = 0;
  // A name that fills its whole buffer loses its last character to the terminator; shorter names
  // are unaffected. PrintFunctionalSwitch later prints these arrays with %s and relies on the
  // terminator being there.
  Switch->MFDFileBios[MFD_FILE_NAME_LENGTH - 1] = 0;
  Switch->MFDFileMe[MFD_FILE_NAME_LENGTH - 1]   = 0;
  Switch->MFDFileIni[MFD_FILE_NAME_LENGTH - 1]  = 0;
  // As in the other direction, the stack copy holds the password bytes and is cleared before
  // returning.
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
  // The copy works on byte pointers and offsets, which need no alignment, so it can use the
  // PACKED_SWITCH range constants directly.
  UINT8        *D;
  CONST UINT8  *S;
  // The destination must arrive with its StructVersion already set, because that value is an input
  // here: it says which parts the receiver knows about.
  UINT32       DestinationVersion;
  UINT32       SourceVersion;

  TraceEnter (u"CopyFunctionalSwitch");
  D = (UINT8 *)Destination;
  S = (CONST UINT8 *)Source;
  // Both versions are read before anything is copied, so the three decisions below rest on the
  // values at entry whatever the copies overwrite.
  CopyMem (&DestinationVersion, D, sizeof (DestinationVersion));
  CopyMem (&SourceVersion, S, sizeof (SourceVersion));

  // A part is copied only when both sides are new enough for it. With destination version 3 and
  // source version 2, the first two parts are copied and the version 3 fields of the destination
  // keep their contents; with version 0 on either side, only the run-time part further down is
  // copied.
  if ((DestinationVersion >= 1) && (SourceVersion >= 1)) {
    CopyMem (D + PACKED_SWITCH_V1_FIRST, S + PACKED_SWITCH_V1_FIRST, PACKED_SWITCH_V1_END - PACKED_SWITCH_V1_FIRST);
  }
  if ((DestinationVersion >= 2) && (SourceVersion >= 2)) {
    CopyMem (D + PACKED_SWITCH_V2_FIRST, S + PACKED_SWITCH_V2_FIRST, PACKED_SWITCH_V2_END - PACKED_SWITCH_V2_FIRST);
  }
  if ((DestinationVersion >= 3) && (SourceVersion >= 3)) {
    // The version 3 fields are copied one by one instead of as a single range, so bytes lying
    // between them are not touched by this step.
    D[OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, DebugLog)]   = S[OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, DebugLog)];
    D[OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, DebugLevel)] = S[OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, DebugLevel)];
    CopyMem (D + OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, LogFileName), S + OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, LogFileName),
             PACKED_SWITCH_LOG_NAME_LENGTH * sizeof (CHAR16));
    D[OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, EnableMultiFd)] = S[OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, EnableMultiFd)];
    // One copy carries three file names, which relies on the three arrays lying back to back in
    // the packed record from MFDFileBios on. Moving one of them or putting a field between them
    // would break this length.
    CopyMem (D + OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, MFDFileBios), S + OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, MFDFileBios),
             3 * PACKED_SWITCH_MFD_NAME_LENGTH * sizeof (CHAR16));
  }
  //
  // The run-time part, whatever the versions: bytes 1234-1760 (the
  // KorvelCommand bytes 1761 and 1762 stay), 1763, the password and
  // 1828-1831.
  //
  CopyMem (D + PACKED_SWITCH_RUNTIME_FIRST, S + PACKED_SWITCH_RUNTIME_FIRST, PACKED_SWITCH_RUNTIME_END - PACKED_SWITCH_RUNTIME_FIRST);
  // This byte is copied on its own because it lies behind the KorvelCommand bytes that must stay
  // as they are; one longer range would overwrite them.
  D[OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, RunTimeByte)] = S[OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, RunTimeByte)];
  CopyMem (D + OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, PasswordText), S + OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, PasswordText),
           PACKED_SWITCH_PASSWORD_BYTES);
  // The length runs to the end of the record, so a field appended behind DirectFlash would be
  // copied for every version without passing a version test.
  CopyMem (D + OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, DirectFlash), S + OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, DirectFlash),
           sizeof (PACKED_FUNCTIONAL_SWITCH) - OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, DirectFlash));
  TraceExit (u"CopyFunctionalSwitch");
}

// ---------------------------------------------------------------------------
// Printed forms
// ---------------------------------------------------------------------------

#define P4(...)  LevelPrint (4, __VA_ARGS__)

// Prints the control switch as labelled decimal values at log level 4. Control is read without a
// null test, so the caller must pass a valid record. Unlike DumpControlSwitchTable below, this
// form includes AllowAlp.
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

// Prints the global functional switch in named groups at log level 4, followed by the BIOS control
// switch. It is a selection, not a full dump: the password, OemCommand and the secure data fields,
// among others, do not appear, so a new field shows up only when it is added here by hand.
VOID
PrintFunctionalSwitch (
  VOID
  )
{
  CONST FUNCTIONAL_SWITCH  *S;
  UINTN                    Index;

  // Before initialization the user gets one console line and neither switch is printed, the
  // control switch included.
  if (!IsFunctionalSwitchInitialized ()) {
    ConsolePrint (u"Functional switch not initialed\r\n");
    return;
  }
  S = &g_sFunctionalSwitch;
  P4 (u"\r\n========== Functional Switch Settings Start ==========\r\n");
  P4 (u"\r\n[Version]\r\n");
  P4 (u" StructVersion = %d\r\n", S->StructVersion);
  P4 (u"\r\n[General]\r\n");
  // The arguments are matched to the labels by position alone. A label added in the middle needs
  // its argument at the same place, or the values after it appear under the wrong names.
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
    // Only types that are set are listed, to keep the output short. The index is hexadecimal and
    // the value decimal: entry 16 with value 1 prints as FlashType[10] = 1.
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

// Prints one name=value line for each row, taking the value from the pointer at the same index in
// Values. The row with a null Name ends the table, so Values needs a valid pointer for each row
// before it; the pointers themselves are not tested. A row's Type decides how its data is read,
// and a wrong type would read too many or too few bytes.
VOID
DumpNameValueTable (
  IN CONST NAME_VALUE_ROW  *Rows,
  IN CONST VOID *CONST     *Values
  )
{
  CHAR16       Value[NAME_VALUE_TEXT_LENGTH];
  // Value holds at most 255 characters and the terminator, and UnicodeSPrint cuts longer text to
  // fit. Line is twice as long, which leaves about 250 characters for the name in front of a full
  // value.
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
    // The row members are fetched by byte copy, as they may lie at unaligned addresses in the
    // table.
    CopyMem (&Name, (CONST UINT8 *)&Rows[Index] + OFFSET_OF (NAME_VALUE_ROW, Name), sizeof (Name));
    if (Name == NULL) {
      break;
    }
    CopyMem (&Section, (CONST UINT8 *)&Rows[Index] + OFFSET_OF (NAME_VALUE_ROW, Section), sizeof (Section));
    CopyMem (&Type, (CONST UINT8 *)&Rows[Index] + OFFSET_OF (NAME_VALUE_ROW, Type), sizeof (Type));
    CopyMem (&Length, (CONST UINT8 *)&Rows[Index] + OFFSET_OF (NAME_VALUE_ROW, Length), sizeof (Length));
    Data = Values[Index];
    // A section title belongs to the first row of its group; the following rows carry NULL there
    // and print no heading.
    if (Section != NULL) {
      UnicodeSPrint (Line, sizeof (Line), u"\n%a\n", Section);
      // The finished line is passed as an argument and not as the format, so a percent sign inside
      // a name or value is printed and not interpreted.
      P4 (u"%s", Line);
    }
    Value[0] = 0;
    switch (Type) {
      case NAME_VALUE_BYTE:
        UnicodeSPrint (Value, sizeof (Value), u"%d", (UINT32)*(CONST UINT8 *)Data);
        break;
      case NAME_VALUE_UINT32:
        // The number is copied out because Data may point at an unaligned member, where a direct
        // 32-bit read would not be allowed on every platform.
        CopyMem (&Number, Data, sizeof (Number));
        UnicodeSPrint (Value, sizeof (Value), u"%d", Number);
        break;
      case NAME_VALUE_CHAR16:
        UnicodeSPrint (Value, sizeof (Value), u"%s", (CONST CHAR16 *)Data);
        break;
      case NAME_VALUE_CHAR8:
        UnicodeSPrint (Value, sizeof (Value), u"%a", (CONST CHAR8 *)Data);
        break;
      // A hex dump does not fit the one-line form: the name goes out first, then the bytes. This
      // is the only type that uses Length, and zero or a negative length prints the name alone.
      case NAME_VALUE_HEX_DUMP:
        UnicodeSPrint (Line, sizeof (Line), u"%s%a=\n", u"", Name);
        P4 (u"%s", Line);
        if (Length > 0) {
          DumpHexBuffer (Data, (UINTN)Length);
        }
        // This continues the row loop, not the switch, and so skips the shared name=value line
        // below.
        continue;
      default:
        // A row of unknown type prints no line, but its section title, if it has one, is already
        // out by now.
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

// Lists the control switch through DumpNameValueTable, between a start and an end banner. Rows and
// Values run in parallel: a new field needs a row before the terminating one and a pointer at the
// same index. A null Control or a failed allocation returns without printing.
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
  // The array has one slot for each row, the terminator included: nine slots for eight values. The
  // ninth stays NULL and is never read, because the dump stops at the null name before it fetches
  // the value.
  Values = (CONST VOID **)AllocateZeroPool (ARRAY_SIZE (Rows) * sizeof (VOID *));
  if (Values == NULL) {
    return;
  }
  // The slots point into the caller's record and copy nothing, so Control has to stay valid until
  // the dump is done.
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

// Forgets the byte kept from the last unpacked record, so that a later EngineSwitchToPacked sends
// 0 and not a value from an earlier run.
VOID
ResetEarlierSwitchState (
  VOID
  )
{
  mRunTimeByte = 0;
}
