/** @file
  The command-line parser, the option record and its merge into the switch.
**/
#include "CommandLine.h"
#include "PlatformIni.h"
#include "VersionCompare.h"
#include "SettingsExternal.h"
#include "SettingsInternal.h"

// ParseArguments fills this record and WipeSettingsSecrets clears its password. Parsing only adds
// to it, so ResetCommandLineOptions has to run first: static zeros alone would read as
// CompareBeforeWrite switched off, which MergeCommandLineToSwitch takes as a request to clear the
// switch's own setting.
COMMAND_LINE_OPTIONS  gCommandLineOptions;

// Where the next StrTokenize call resumes; NULL means no text is left. There is one cursor for the
// whole module, so two texts cannot be split in turns, and it points into the caller's buffer,
// which must outlive the walk.
STATIC CHAR16  *mCommandTokenCursor = NULL;

// An exact row must use up the whole token and its handler gets NULL; a prefix row hands the rest
// of the token to its handler as Value.
#define OPTION_EXACT   0
#define OPTION_PREFIX  1

#define HEX_LIST_MAX   8

// Returns FALSE to refuse the value, which ends the parse with that token reported. Exact handlers
// must not read Value. For prefix rows it points into a buffer that ParseOneOption wipes straight
// after the call, so a handler must copy what it keeps.
typedef BOOLEAN (*OPTION_HANDLER)(COMMAND_LINE_OPTIONS *Options, CONST CHAR8 *Value);

// Group is the lower-case first letter of Text and serves to skip rows quickly; a row whose Group
// differs from its first letter could never match.
typedef struct {
  CHAR16          Group;
  CONST CHAR16    *Text;
  UINT8           Kind;
  OPTION_HANDLER  Handler;
} OPTION_ROW;

// ---------------------------------------------------------------------------
// Record
// ---------------------------------------------------------------------------

VOID
WipeCommandLinePassword (
  IN OUT COMMAND_LINE_OPTIONS  *Options
  )
{
  if (Options != NULL) {
    ZeroMem (Options->PasswordText, sizeof (Options->PasswordText));
  }
}

// The password can sit in two places, since MergeCommandLineToSwitch copies it from the option
// record to a switch, so both are cleared here.
VOID
WipeSettingsSecrets (
  VOID
  )
{
  WipeCommandLinePassword (&gCommandLineOptions);
  ZeroMem (g_sFunctionalSwitch.PasswordText, sizeof (g_sFunctionalSwitch.PasswordText));
}

// Puts the record in the state of an empty command line. Several defaults here do not reach the
// switch by themselves: the merge takes CheckAC, the retry values and Reboot only when an option
// has set the matching Given flag.
VOID
ResetCommandLineOptions (
  OUT COMMAND_LINE_OPTIONS  *Options
  )
{
  if (Options == NULL) {
    return;
  }
  WipeCommandLinePassword (Options);
  ZeroMem (Options, sizeof (*Options));
  Options->CheckAC               = 1;
  Options->SMIErrorRetryCount    = 5;
  Options->SMIErrorRetryDelay    = 100;
  Options->VerifyErrorRetryCount = 3;
  // Must follow the ZeroMem, which would wipe the mark. OnChipsetRegion looks for it to find a
  // free slot, and the merge skips slots that still hold it.
  SetMem (Options->ChipsetRegion, sizeof (Options->ChipsetRegion), CHIPSET_REGION_EMPTY);
  Options->CompareBeforeWrite    = 1;
  Options->Reboot                = 1;
}

// ---------------------------------------------------------------------------
// Tokeniser and value readers
// ---------------------------------------------------------------------------

CHAR16 *
StrTokenize (
  IN CHAR16        *Text OPTIONAL,
  IN CONST CHAR16  *Delimiters
  )
{
  CHAR16  *Start;
  CHAR16  *End;

  // A non-NULL Text starts a new walk; NULL goes on with the last one. The delimiter that ends a
  // token is overwritten with zero in the caller's buffer, and the returned pointers lie inside
  // it. With a space as delimiter, " -q  -r" gives "-q", then "-r", then NULL.
  if (Text != NULL) {
    mCommandTokenCursor = Text;
  }
  if (mCommandTokenCursor == NULL || Delimiters == NULL) {
    return NULL;
  }
  Start = mCommandTokenCursor;
  for (;;) {
    CONST CHAR16  *Delimiter = Delimiters;
    while (*Delimiter != 0 && *Delimiter != *Start) {
      Delimiter++;
    }
    if (*Start == 0 || *Delimiter == 0) {
      break;
    }
    Start++;
  }
  if (*Start == 0) {
    mCommandTokenCursor = NULL;
    return NULL;
  }
  for (End = Start; *End != 0; End++) {
    CONST CHAR16  *Delimiter = Delimiters;
    while (*Delimiter != 0 && *Delimiter != *End) {
      Delimiter++;
    }
    if (*Delimiter != 0) {
      break;
    }
  }
  if (*End == 0) {
    mCommandTokenCursor = NULL;
  } else {
    *End                = 0;
    mCommandTokenCursor = End + 1;
  }
  return Start;
}

// "rt:3:4" gives "3:4", because only the first colon counts; text without a colon gives an empty
// string, as the scan stops on the terminator. Out is emptied first, so it is terminated even when
// Text is NULL.
VOID
CopyAfterColon (
  IN  CONST CHAR8  *Text,
  OUT CHAR8        *Out,
  IN  UINTN        OutSize
  )
{
  if (Out == NULL || OutSize == 0) {
    return;
  }
  Out[0] = '\0';
  if (Text == NULL) {
    return;
  }
  while (*Text != '\0' && *Text != ':') {
    Text++;
  }
  if (*Text == ':') {
    Text++;
  }
  SettingsAsciiCopy (Out, OutSize, Text);
}

// Works on a local copy of at most VRT_VALUE_MAX_CHARS characters after the first colon, so longer
// text is cut here, while OnVerifyRetry refuses it. NULL reads 0.
UINT32
DecimalAfterColon (
  IN CONST CHAR8  *Text
  )
{
  CHAR8  Digits[VRT_VALUE_MAX_CHARS + 1];
  UINTN  Index;

  if (Text == NULL) {
    return 0;
  }
  while (*Text != '\0' && *Text != ':') {
    Text++;
  }
  if (*Text == ':') {
    Text++;
  }
  for (Index = 0; Index < VRT_VALUE_MAX_CHARS && Text[Index] != '\0'; Index++) {
    Digits[Index] = Text[Index];
  }
  Digits[Index] = '\0';
  return (UINT32)AsciiStrToDecimal (Digits);
}

// Splits at commas, tabs and line ends and reads the pieces as hexadecimal: "10,2F" stores 16 and
// 47 and returns 2. Once MaxValues are stored the rest is dropped, and the count does not show
// that.
UINTN
ParseHexList (
  IN  CHAR8   *Text,
  OUT UINT32  *Values,
  IN  UINTN   MaxValues
  )
{
  CHAR8  *Piece;
  UINTN  Count;

  if (Text == NULL || Values == NULL) {
    return 0;
  }
  Count = 0;
  for (Piece = AsciiStrTokenize (Text, ",\r\n\t"); Piece != NULL && Count < MaxValues;
       Piece = AsciiStrTokenize (NULL, ",\r\n\t")) {
    Values[Count++] = AsciiStrToHex (Piece);
  }
  return Count;
}

//
// Reads one hexadecimal piece of at most FSA_NUMBER_MAX_CHARS characters;
// an empty piece reads 0, anything but hexadecimal digits fails.
//
STATIC BOOLEAN
ReadFsaPiece (
  IN  CONST CHAR8  *Start,
  IN  UINTN        Length,
  OUT UINT32       *Value
  )
{
  if (Length > FSA_NUMBER_MAX_CHARS) {
    return FALSE;
  }
  if (Length == 0) {
    *Value = 0;
    return TRUE;
  }
  return AsciiReadNumber (Start, Length, 16, MAX_UINT32, Value);
}

// Reads Offset[,Size[,Address]] in hexadecimal, where missing or empty pieces read 0. For "1,,2"
// First is 1 and Second is 2, so Size has length 0 and Address starts at index 3: the result is 1,
// 0 and 2. On failure, pieces already read stay in the outputs, so the caller must not use them.
BOOLEAN
ParseFsaArguments (
  IN  CONST CHAR8  *Text,
  OUT UINT32       *Offset,
  OUT UINT32       *Size,
  OUT UINT32       *Address
  )
{
  UINTN  Length;
  UINTN  First;
  UINTN  Second;

  if (Text == NULL || Offset == NULL || Size == NULL || Address == NULL) {
    return FALSE;
  }
  *Offset  = 0;
  *Size    = 0;
  *Address = 0;
  Length   = SettingsAsciiLength (Text, COMMAND_LINE_VALUE_CHARS);
  for (First = 0; First < Length && Text[First] != ','; First++) {
  }
  if (!ReadFsaPiece (Text, First, Offset)) {
    return FALSE;
  }
  if (First == Length) {
    return TRUE;
  }
  for (Second = First + 1; Second < Length && Text[Second] != ','; Second++) {
  }
  if (!ReadFsaPiece (&Text[First + 1], Second - First - 1, Size)) {
    return FALSE;
  }
  if (Second >= Length) {
    return TRUE;
  }
  // Everything after the second comma goes in as one piece, so a third comma lands among the
  // digits and fails the read.
  return ReadFsaPiece (&Text[Second + 1], Length - Second - 1, Address);
}

// ---------------------------------------------------------------------------
// Option handlers
// ---------------------------------------------------------------------------

#define FLAG_HANDLER(Name, Field)                                              \
  STATIC BOOLEAN Name (COMMAND_LINE_OPTIONS *Options, CONST CHAR8 *Value) {   \
    (VOID)Value;                                                               \
    Options->Field = 1;                                                        \
    return TRUE;                                                               \
  }

// Type indexes FlashType as it stands, so the values used below must stay under FLASH_TYPE_COUNT.
// They are the same entries that -ft: sets by number: -fd sets entry 3, as -ft:3 does.
#define FLASH_TYPE_HANDLER(Name, Type)                                         \
  STATIC BOOLEAN Name (COMMAND_LINE_OPTIONS *Options, CONST CHAR8 *Value) {   \
    (VOID)Value;                                                               \
    Options->FlashType[Type] = 1;                                              \
    return TRUE;                                                               \
  }

#define OEM_HANDLER(Name, Entry)                                               \
  STATIC BOOLEAN Name (COMMAND_LINE_OPTIONS *Options, CONST CHAR8 *Value) {   \
    (VOID)Value;                                                               \
    Options->OemCommand[Entry] = 1;                                            \
    return TRUE;                                                               \
  }

// These handlers only record that the option was seen, so giving one twice changes nothing. Their
// place on the command line does not matter either, except for OemCustomization, which must be set
// before ParseOneOption accepts a bare "cus" token.
FLAG_HANDLER (OnHelp, Help)
FLAG_HANDLER (OnAll, FlashAll)
FLAG_HANDLER (OnAlp, FlashAllWithProtectArea)
FLAG_HANDLER (OnAmdDual, AmdDualROM)
FLAG_HANDLER (OnBios, Bios)
FLAG_HANDLER (OnClearCmos, ClearCMOS)
FLAG_HANDLER (OnDebug, DebugMode)
FLAG_HANDLER (OnDesc, DESC)
FLAG_HANDLER (OnDirectFlash, DirectFlash)
FLAG_HANDLER (OnHideIds, HideIds)
FLAG_HANDLER (OnEcWithBios, UpdateEcWithBios)
FLAG_HANDLER (OnEcWithBiosPercent, UpdateEcWithBiosAndPercentage)
FLAG_HANDLER (OnPauseOnError, PauseOnError)
FLAG_HANDLER (OnEcBiosOnly, EcBiosOnly)
FLAG_HANDLER (OnEsp, EspSecureUpdate)
FLAG_HANDLER (OnSaveRom, SaveRom)
FLAG_HANDLER (OnGbe, GbE)
FLAG_HANDLER (OnSkipModel, SkipModelCheck)
FLAG_HANDLER (OnMe, ME)
FLAG_HANDLER (OnMfg, MfgMode)
FLAG_HANDLER (OnNvStorage, UpdateNvStorage)
FLAG_HANDLER (OnOemCus, OemCustomization)
FLAG_HANDLER (OnPlatformData, PlatformData)
FLAG_HANDLER (OnQueryProtect, QueryProtectMap)
FLAG_HANDLER (OnQueryPrivate, QueryPrivateMap)
FLAG_HANDLER (OnQueryBvdt, QueryBvdtMap)
FLAG_HANDLER (OnQueryRegion, QueryRegionMap)
FLAG_HANDLER (OnQuiet, Silent)
FLAG_HANDLER (OnQueryWholeRom, QueryWholeRomMap)
FLAG_HANDLER (OnPreserveVariable, PreserveVariableRegion)
FLAG_HANDLER (OnShowNewId, ShowNewBiosId)
FLAG_HANDLER (OnShowCurrentId, ShowCurrentBiosId)
FLAG_HANDLER (OnShowBuildDate, ShowBuildDateTime)
FLAG_HANDLER (OnSkipSbp, SkipSecureBootProtectionCheck)
FLAG_HANDLER (OnSecureNv, SecureDataNvStorage)
FLAG_HANDLER (OnSecureOem, SecureDataOem)
FLAG_HANDLER (OnSecureVariable, SecureDataVariable)
FLAG_HANDLER (OnSkipRegion, SkipRegionCheck)
FLAG_HANDLER (OnSkipSbNv, SkipSecureBootProtectNV)
FLAG_HANDLER (OnConfirm, Confirm)
FLAG_HANDLER (OnFactoryCopy, UpdateFactoryCopy)
FLAG_HANDLER (OnVerify, VerifyChecksum)

FLASH_TYPE_HANDLER (OnFlashPei, 0x00)
FLASH_TYPE_HANDLER (OnFlashMicrocode, 0x01)
FLASH_TYPE_HANDLER (OnFlashVariable, 0x02)
FLASH_TYPE_HANDLER (OnFlashDxe, 0x03)
FLASH_TYPE_HANDLER (OnFlashEc, 0x04)
FLASH_TYPE_HANDLER (OnFlashLogo, 0x05)
FLASH_TYPE_HANDLER (OnFlashPassword, 0x0F)
FLASH_TYPE_HANDLER (OnFlashOemNvs, 0x10)

OEM_HANDLER (OnForceIt, OEM_COMMAND_FORCEIT)
OEM_HANDLER (OnForceType, OEM_COMMAND_FORCETYPE)
OEM_HANDLER (OnNoPause, OEM_COMMAND_NOPAUSE)
OEM_HANDLER (OnRet2Dos, OEM_COMMAND_RET2DOS)
OEM_HANDLER (OnRebrand, OEM_COMMAND_REBRAND)
OEM_HANDLER (OnWriteHdr, OEM_COMMAND_WRITEHDRFILE)

STATIC BOOLEAN
OnPowerAb (COMMAND_LINE_OPTIONS *Options, CONST CHAR8 *Value)
{
  (VOID)Value;
  // PowerCheckGiven lets the merge replace the switch's two power checks; without it the switch
  // keeps its own. CheckAC is left alone, and after a reset it is 1, so -ab by itself gives AC 1
  // and DC 1.
  Options->PowerCheckGiven = 1;
  Options->CheckDC         = 1;
  return TRUE;
}

// Turns the AC check off. The three power options work on the same two fields in turn: -ac -ab
// ends with AC 0 and DC 1, while a later -acb sets both to 1.
STATIC BOOLEAN
OnPowerAc (COMMAND_LINE_OPTIONS *Options, CONST CHAR8 *Value)
{
  (VOID)Value;
  Options->PowerCheckGiven = 1;
  Options->CheckAC         = 0;
  return TRUE;
}

STATIC BOOLEAN
OnPowerAcb (COMMAND_LINE_OPTIONS *Options, CONST CHAR8 *Value)
{
  (VOID)Value;
  Options->PowerCheckGiven = 1;
  Options->CheckAC         = 1;
  Options->CheckDC         = 1;
  return TRUE;
}

STATIC BOOLEAN
OnSelectRom (COMMAND_LINE_OPTIONS *Options, CONST CHAR8 *Value)
{
  UINT32  Number;

  if (!AsciiReadNumber (Value, MAX_UINTN, 16, SELECT_ROM_NUMBER_MAX, &Number)) {
    return FALSE;
  }
  Options->SelectFlashRom = 1;
  Options->SelectNumber   = Number;
  return TRUE;
}

// Compare before write is on by default, so this option clears a field instead of setting one. The
// merge passes on only the 0, because a 1 may be just the default and must not override a 0
// already in the switch.
STATIC BOOLEAN
OnDisableCompare (COMMAND_LINE_OPTIONS *Options, CONST CHAR8 *Value)
{
  (VOID)Value;
  Options->CompareBeforeWrite = 0;
  return TRUE;
}

// Writes all three fields so that one action stays chosen and the last option wins: -s -r ends
// with Reboot 1 and Shutdown 0. FinalActionGiven tells a chosen action from the Reboot 1 of a
// reset record.
STATIC VOID
SetFinalAction (
  IN OUT COMMAND_LINE_OPTIONS  *Options,
  IN     UINT8                 Reboot,
  IN     UINT8                 Shutdown,
  IN     UINT8                 DoNothing
  )
{
  Options->FinalActionGiven = 1;
  Options->Reboot           = Reboot;
  Options->Shutdown         = Shutdown;
  Options->DoNothing        = DoNothing;
}

STATIC BOOLEAN
OnFsa (COMMAND_LINE_OPTIONS *Options, CONST CHAR8 *Value)
{
  UINT32  Offset;
  UINT32  Size;
  UINT32  Address;

  if (!ParseFsaArguments (Value, &Offset, &Size, &Address)) {
    return FALSE;
  }
  Options->UpdateFSA     = 1;
  Options->UpdateOffset  = Offset;
  Options->UpdateSize    = Size;
  Options->UpdateAddress = Address;
  // An -e: update also chooses to do nothing at the end; a later -r or -s on the same line still
  // overrides that.
  SetFinalAction (Options, 0, 0, 1);
  return TRUE;
}

STATIC BOOLEAN
OnEcPercent (COMMAND_LINE_OPTIONS *Options, CONST CHAR8 *Value)
{
  (VOID)Value;
  Options->UpdateEcWithPercentage = 1;
  Options->EcOnlyRequest          = 1;
  return TRUE;
}

STATIC BOOLEAN
OnEcOnly (COMMAND_LINE_OPTIONS *Options, CONST CHAR8 *Value)
{
  (VOID)Value;
  Options->UpdateEc      = 1;
  Options->EcOnlyRequest = 1;
  return TRUE;
}

// The value is one hexadecimal digit from 4 to C, a kind tag and the text: "Af:x.bin" gives index
// 10, EXTRA_DATA_KIND_FILE and "x.bin". Each accepted option takes a new position, so a repeated
// index is stored twice. The merge does not copy these fields; they stay in the option record.
STATIC BOOLEAN
OnExtraData (COMMAND_LINE_OPTIONS *Options, CONST CHAR8 *Value)
{
  UINT8        Index;
  UINT8        Kind;
  CONST CHAR8  *Text;
  UINTN        Length;
  UINTN        Position;

  if (Options->ExtraDataCount >= EXTRA_DATA_COUNT) {
    return FALSE;
  }
  if (Value[0] >= '4' && Value[0] <= '9') {
    Index = (UINT8)(Value[0] - '0');
  } else if (Value[0] >= 'A' && Value[0] <= 'C') {
    Index = (UINT8)(Value[0] - 'A' + 10);
  } else if (Value[0] >= 'a' && Value[0] <= 'c') {
    Index = (UINT8)(Value[0] - 'a' + 10);
  } else {
    return FALSE;
  }
  Text = &Value[1];
  // The tests for a character in each tag position make sure the whole tag is there before Text is
  // moved past it, so Text cannot step beyond the terminator.
  if (AsciiStrnCmpNoCase (Text, "f:", 2) && Text[0] != '\0' && Text[1] != '\0') {
    Kind = EXTRA_DATA_KIND_FILE;
    Text += 2;
  } else if (AsciiStrnCmpNoCase (Text, "s:", 2) && Text[0] != '\0' && Text[1] != '\0') {
    Kind = EXTRA_DATA_KIND_STRING;
    Text += 2;
  } else if (AsciiStrnCmpNoCase (Text, "w:", 2) && Text[0] != '\0' && Text[1] != '\0') {
    Kind = EXTRA_DATA_KIND_WORD;
    Text += 2;
  } else if (AsciiStrnCmpNoCase (Text, "dw:", 3) && Text[0] != '\0' && Text[1] != '\0' && Text[2] != '\0') {
    Kind = EXTRA_DATA_KIND_DWORD;
    Text += 3;
  } else {
    return FALSE;
  }
  Length = SettingsAsciiLength (Text, EXTRA_DATA_VALUE_CHARS);
  if (Length >= EXTRA_DATA_VALUE_CHARS) {
    return FALSE;
  }
  Position = Options->ExtraDataCount;
  Options->ExtraDataIndex[Position] = Index;
  Options->ExtraDataKind[Position]  = Kind;
  ZeroMem (Options->ExtraDataValue[Position], sizeof (Options->ExtraDataValue[Position]));
  for (UINTN Char = 0; Char < Length; Char++) {
    // Going through UINT8 keeps characters above 7Fh from being sign-extended: E9h becomes 00E9h
    // and not FFE9h.
    Options->ExtraDataValue[Position][Char] = (CHAR16)(UINT8)Text[Char];
  }
  Options->ExtraDataCount++;
  return TRUE;
}

//
// Up to three decimal digits and nothing after them; no digits reads 0.
//
STATIC BOOLEAN
ReadSmallDecimal (
  IN  CONST CHAR8  *Text,
  IN  BOOLEAN      AllowEmpty,
  OUT UINT32       *Value
  )
{
  UINT32  Result;
  UINTN   Count;

  Result = 0;
  for (Count = 0; Text[Count] != '\0'; Count++) {
    // Three digits at most keep Result to 999, so it cannot overflow; the range test below then
    // refuses 256 to 999. "007" reads 7, while "0007" fails on its length.
    if (Count >= 3 || Text[Count] < '0' || Text[Count] > '9') {
      return FALSE;
    }
    Result = Result * 10 + (UINT32)(Text[Count] - '0');
  }
  if (Count == 0 && !AllowEmpty) {
    return FALSE;
  }
  if (Result > 255) {
    return FALSE;
  }
  *Value = Result;
  return TRUE;
}

// Regions fill the slots in the order given, one per -fcr: option, and a bare -fcr: records region
// 0. Repeats are not merged, so the same region given twice takes two slots.
STATIC BOOLEAN
OnChipsetRegion (COMMAND_LINE_OPTIONS *Options, CONST CHAR8 *Value)
{
  UINT32  Region;
  UINTN   Slot;

  if (!ReadSmallDecimal (Value, TRUE, &Region)) {
    return FALSE;
  }
  for (Slot = 0; Slot < CHIPSET_REGION_COUNT; Slot++) {
    if (Options->ChipsetRegion[Slot] == CHIPSET_REGION_EMPTY) {
      Options->ChipsetRegion[Slot] = (UINT8)Region;
      return TRUE;
    }
  }
  // Every slot taken: the region cannot be recorded.
  return FALSE;
}

// Also sets SkipModelCheck, through which the merge clears the switch's model and version checks.
STATIC BOOLEAN
OnFlatForce (COMMAND_LINE_OPTIONS *Options, CONST CHAR8 *Value)
{
  (VOID)Value;
  Options->SkipModelCheck = 1;
  Options->FlatForceFlash = 1;
  return TRUE;
}

STATIC BOOLEAN
OnFlashTypeValue (COMMAND_LINE_OPTIONS *Options, CONST CHAR8 *Value)
{
  UINT32  Type;

  if (!AsciiReadNumber (Value, MAX_UINTN, 16, FLASH_TYPE_VALUE_MAX, &Type)) {
    return FALSE;
  }
  // Type comes from the command line, so the limit passed to AsciiReadNumber is what keeps this
  // index in range; FLASH_TYPE_VALUE_MAX must stay below the size of FlashType.
  Options->FlashType[Type] = 1;
  return TRUE;
}

// One option stands for several: it records its own entry plus those of -nopause and -noreboot,
// along with the SecureDataNvStorage flag that -noreboot also sets.
STATIC BOOLEAN
OnFactory (COMMAND_LINE_OPTIONS *Options, CONST CHAR8 *Value)
{
  (VOID)Value;
  Options->OemCommand[OEM_COMMAND_FACTORY]  = 1;
  Options->OemCommand[OEM_COMMAND_NOPAUSE]  = 1;
  Options->OemCommand[OEM_COMMAND_NOREBOOT] = 1;
  Options->SecureDataNvStorage              = 1;
  return TRUE;
}

// Sets an OEM command entry and leaves FinalActionGiven alone, so the merge does not touch the
// switch's Reboot field for this option.
STATIC BOOLEAN
OnNoReboot (COMMAND_LINE_OPTIONS *Options, CONST CHAR8 *Value)
{
  (VOID)Value;
  Options->OemCommand[OEM_COMMAND_NOREBOOT] = 1;
  Options->SecureDataNvStorage              = 1;
  return TRUE;
}

STATIC BOOLEAN
OnWipeClean (COMMAND_LINE_OPTIONS *Options, CONST CHAR8 *Value)
{
  (VOID)Value;
  Options->OemCommand[OEM_COMMAND_WIPECLEAN] = 1;
  Options->FlashAll                          = 1;
  Options->SkipSecureBootProtectNV           = 1;
  return TRUE;
}

STATIC BOOLEAN
OnDoNothing (COMMAND_LINE_OPTIONS *Options, CONST CHAR8 *Value)
{
  (VOID)Value;
  SetFinalAction (Options, 0, 0, 1);
  return TRUE;
}

STATIC BOOLEAN
OnReboot (COMMAND_LINE_OPTIONS *Options, CONST CHAR8 *Value)
{
  (VOID)Value;
  SetFinalAction (Options, 1, 0, 0);
  return TRUE;
}

STATIC BOOLEAN
OnShutdown (COMMAND_LINE_OPTIONS *Options, CONST CHAR8 *Value)
{
  (VOID)Value;
  SetFinalAction (Options, 0, 1, 0);
  return TRUE;
}

STATIC BOOLEAN
OnPassword (COMMAND_LINE_OPTIONS *Options, CONST CHAR8 *Value)
{
  // A shorter password must not keep the tail of a longer earlier one.
  WipeCommandLinePassword (Options);
  // Text that fills the whole buffer has no room for the terminator and is refused, which leaves
  // the password empty. An empty value is accepted here, but the merge then keeps the switch's
  // password.
  if (SettingsAsciiLength (Value, PASSWORD_TEXT_LENGTH) >= PASSWORD_TEXT_LENGTH) {
    return FALSE;
  }
  return SettingsAsciiCopy (Options->PasswordText, sizeof (Options->PasswordText), Value);
}

STATIC BOOLEAN
OnProtectArea (COMMAND_LINE_OPTIONS *Options, CONST CHAR8 *Value)
{
  UINT32  Type;

  if (!AsciiReadNumber (Value, MAX_UINTN, 16, PROTECT_AREA_TYPE_MAX, &Type)) {
    return FALSE;
  }
  Options->FlashProtectArea = 1;
  Options->FlashAreaType    = Type;
  return TRUE;
}

// FlashDevice is 2 here and 1 for -ps, and whichever comes last wins. Without FlashDeviceGiven the
// merge leaves the switch's device as it was.
STATIC BOOLEAN
OnNonSpiPart (COMMAND_LINE_OPTIONS *Options, CONST CHAR8 *Value)
{
  (VOID)Value;
  Options->FlashDeviceGiven = 1;
  Options->FlashDevice      = 2;
  return TRUE;
}

STATIC BOOLEAN
OnSpiPart (COMMAND_LINE_OPTIONS *Options, CONST CHAR8 *Value)
{
  (VOID)Value;
  Options->FlashDeviceGiven = 1;
  Options->FlashDevice      = 1;
  return TRUE;
}

STATIC BOOLEAN
OnPreserveAll (COMMAND_LINE_OPTIONS *Options, CONST CHAR8 *Value)
{
  (VOID)Value;
  Options->PreserveDmiData = 1;
  SetMem (Options->PreserveDmiType, sizeof (Options->PreserveDmiType), 1);
  return TRUE;
}

//
// Times[,Delay], both hexadecimal: Times up to FFh (0 counts as 1 try),
// Delay up to one second; anything else, or a third value, fails.
//
STATIC BOOLEAN
OnRetry (COMMAND_LINE_OPTIONS *Options, CONST CHAR8 *Value)
{
  UINTN   Length;
  UINTN   Comma;
  UINT32  Times;
  UINT32  Delay;

  // "3,64" has Comma 1 and gives 3 tries and a delay of 64h, which is 100. "3" alone has Comma
  // equal to Length and gives a delay of 0, not the 100 of a reset record, since both fields are
  // written below.
  Length = SettingsAsciiLength (Value, COMMAND_LINE_VALUE_CHARS);
  for (Comma = 0; Comma < Length && Value[Comma] != ','; Comma++) {
  }
  if (!AsciiReadNumber (Value, Comma, 16, SMI_RETRY_TIMES_MAX, &Times)) {
    return FALSE;
  }
  Delay = 0;
  if ((Comma < Length) && !AsciiReadNumber (&Value[Comma + 1], Length - Comma - 1, 16, SMI_RETRY_DELAY_MAX, &Delay)) {
    return FALSE;
  }
  Options->SmiRetryGiven      = 1;
  Options->SMIErrorRetryCount = (UINT8)((Times == 0) ? 1 : Times);
  Options->SMIErrorRetryDelay = Delay;
  return TRUE;
}

STATIC BOOLEAN
OnPreserveType (COMMAND_LINE_OPTIONS *Options, CONST CHAR8 *Value)
{
  UINT32  Type;

  if (!ReadSmallDecimal (Value, FALSE, &Type)) {
    return FALSE;
  }
  Options->PreserveDmiData       = 1;
  // ReadSmallDecimal lets 0 to 255 through, so PreserveDmiType needs 256 entries. A value without
  // digits fails here, unlike in OnChipsetRegion.
  Options->PreserveDmiType[Type] = 1;
  return TRUE;
}

STATIC BOOLEAN
OnSecureType (COMMAND_LINE_OPTIONS *Options, CONST CHAR8 *Value)
{
  UINT32  Type;

  // Uses the same upper bound as -ft:, so SecureDataType must also hold FLASH_TYPE_VALUE_MAX + 1
  // entries.
  if (!AsciiReadNumber (Value, MAX_UINTN, 16, FLASH_TYPE_VALUE_MAX, &Type)) {
    return FALSE;
  }
  Options->SecureDataByType     = 1;
  Options->SecureDataType[Type] = 1;
  return TRUE;
}

STATIC BOOLEAN
OnVerifyRetry (COMMAND_LINE_OPTIONS *Options, CONST CHAR8 *Value)
{
  UINT32  Count;

  // Decimal, where -rt: is hexadecimal. The length is limited apart from the value, so a number
  // padded with many leading zeros is refused even though its value would fit.
  if ((SettingsAsciiLength (Value, VRT_VALUE_MAX_CHARS + 1) > VRT_VALUE_MAX_CHARS) ||
      !AsciiReadNumber (Value, MAX_UINTN, 10, VERIFY_RETRY_MAX, &Count))
  {
    return FALSE;
  }
  Options->VerifyRetryGiven      = 1;
  Options->VerifyErrorRetryCount = Count;
  return TRUE;
}

//
// Options by group, in test order. Prefix options receive the text after
// the option; exact options must end the token.
//
STATIC CONST OPTION_ROW  mOptionTable[] = {
  { u'a', u"ab",           OPTION_EXACT,  OnPowerAb           },
  { u'a', u"ac",           OPTION_EXACT,  OnPowerAc           },
  { u'a', u"acb",          OPTION_EXACT,  OnPowerAcb          },
  { u'a', u"all",          OPTION_EXACT,  OnAll               },
  { u'a', u"alp",          OPTION_EXACT,  OnAlp               },
  { u'a', u"amddual",      OPTION_EXACT,  OnAmdDual           },
  { u'b', u"b",            OPTION_EXACT,  OnFlashPei          },
  { u'b', u"bios",         OPTION_EXACT,  OnBios              },
  { u'c', u"c",            OPTION_EXACT,  OnClearCmos         },
  { u'c', u"cm",           OPTION_EXACT,  OnClearCmos         },
  { u'c', u"cs:",          OPTION_PREFIX, OnSelectRom         },
  { u'd', u"dc",           OPTION_EXACT,  OnDisableCompare    },
  { u'd', u"debug",        OPTION_EXACT,  OnDebug             },
  { u'd', u"desc",         OPTION_EXACT,  OnDesc              },
  { u'd', u"df",           OPTION_EXACT,  OnDirectFlash       },
  { u'd', u"di",           OPTION_EXACT,  OnHideIds           },
  { u'e', u"e",            OPTION_EXACT,  OnEcWithBios        },
  { u'e', u"e:",           OPTION_PREFIX, OnFsa               },
  { u'e', u"ecbp",         OPTION_EXACT,  OnEcWithBiosPercent },
  { u'e', u"ecp",          OPTION_EXACT,  OnEcPercent         },
  { u'e', u"ecb",          OPTION_EXACT,  OnEcWithBios        },
  { u'e', u"ec",           OPTION_EXACT,  OnEcOnly            },
  { u'e', u"ep",           OPTION_EXACT,  OnPauseOnError      },
  { u'e', u"edt",          OPTION_PREFIX, OnExtraData         },
  { u'e', u"eob",          OPTION_EXACT,  OnEcBiosOnly        },
  { u'e', u"esp",          OPTION_EXACT,  OnEsp               },
  { u'f', u"fcr:",         OPTION_PREFIX, OnChipsetRegion     },
  { u'f', u"fd",           OPTION_EXACT,  OnFlashDxe          },
  { u'f', u"fe",           OPTION_EXACT,  OnFlashEc           },
  { u'f', u"ff",           OPTION_EXACT,  OnFlatForce         },
  { u'f', u"fl",           OPTION_EXACT,  OnFlashLogo         },
  { u'f', u"fm",           OPTION_EXACT,  OnFlashMicrocode    },
  { u'f', u"fn",           OPTION_EXACT,  OnFlashOemNvs       },
  { u'f', u"fp",           OPTION_EXACT,  OnFlashPassword     },
  { u'f', u"ft:",          OPTION_PREFIX, OnFlashTypeValue    },
  { u'f', u"fv",           OPTION_EXACT,  OnFlashVariable     },
  { u'f', u"forceit",      OPTION_EXACT,  OnForceIt           },
  { u'f', u"forcetype",    OPTION_EXACT,  OnForceType         },
  { u'f', u"factory",      OPTION_EXACT,  OnFactory           },
  { u'g', u"g",            OPTION_EXACT,  OnSaveRom           },
  { u'g', u"gbe",          OPTION_EXACT,  OnGbe               },
  { u'm', u"mc",           OPTION_EXACT,  OnSkipModel         },
  { u'm', u"me",           OPTION_EXACT,  OnMe                },
  { u'm', u"mfg",          OPTION_EXACT,  OnMfg               },
  { u'n', u"n",            OPTION_EXACT,  OnDoNothing         },
  { u'n', u"nv",           OPTION_EXACT,  OnNvStorage         },
  { u'n', u"nopause",      OPTION_EXACT,  OnNoPause           },
  { u'n', u"noreboot",     OPTION_EXACT,  OnNoReboot          },
  { u'o', u"o",            OPTION_EXACT,  OnSaveRom           },
  { u'o', u"oemcus",       OPTION_EXACT,  OnOemCus            },
  { u'p', u"p",            OPTION_EXACT,  OnFlashDxe          },
  { u'p', u"pass:",        OPTION_PREFIX, OnPassword          },
  { u'p', u"pbi:",         OPTION_PREFIX, OnProtectArea       },
  { u'p', u"pdr",          OPTION_EXACT,  OnPlatformData      },
  { u'p', u"pn",           OPTION_EXACT,  OnNonSpiPart        },
  { u'p', u"pq",           OPTION_EXACT,  OnQueryProtect      },
  { u'p', u"priv",         OPTION_EXACT,  OnQueryPrivate      },
  { u'p', u"ppriv",        OPTION_EXACT,  OnQueryPrivate      },
  { u'p', u"pi",           OPTION_EXACT,  OnQueryBvdt         },
  { u'p', u"pr",           OPTION_EXACT,  OnQueryRegion       },
  { u'p', u"ps",           OPTION_EXACT,  OnSpiPart           },
  { u'q', u"q",            OPTION_EXACT,  OnQuiet             },
  { u'r', u"r",            OPTION_EXACT,  OnReboot            },
  { u'r', u"ra",           OPTION_EXACT,  OnPreserveAll       },
  { u'r', u"rt:",          OPTION_PREFIX, OnRetry             },
  { u'r', u"ret2dos",      OPTION_EXACT,  OnRet2Dos           },
  { u'r', u"rebrand",      OPTION_EXACT,  OnRebrand           },
  { u'r', u"reboot",       OPTION_EXACT,  OnReboot            },
  { u'r', u"rmp",          OPTION_EXACT,  OnQueryWholeRom     },
  { u'r', u"rva",          OPTION_EXACT,  OnPreserveVariable  },
  { u'r', u"r",            OPTION_PREFIX, OnPreserveType      },
  { u's', u"s",            OPTION_EXACT,  OnShutdown          },
  { u's', u"sb",           OPTION_EXACT,  OnShowNewId         },
  { u's', u"sc",           OPTION_EXACT,  OnShowCurrentId     },
  { u's', u"sdt",          OPTION_EXACT,  OnShowBuildDate     },
  { u's', u"skipsbp",      OPTION_EXACT,  OnSkipSbp           },
  { u's', u"spn",          OPTION_EXACT,  OnSecureNv          },
  { u's', u"spo",          OPTION_EXACT,  OnSecureOem         },
  { u's', u"spv",          OPTION_EXACT,  OnSecureVariable    },
  { u's', u"sp:",          OPTION_PREFIX, OnSecureType        },
  { u's', u"src",          OPTION_EXACT,  OnSkipRegion        },
  { u's', u"ssb",          OPTION_EXACT,  OnSkipSbNv          },
  { u'u', u"u",            OPTION_EXACT,  OnConfirm           },
  { u'u', u"ufc",          OPTION_EXACT,  OnFactoryCopy       },
  { u'u', u"unvs",         OPTION_EXACT,  OnNvStorage         },
  { u'v', u"v",            OPTION_EXACT,  OnVerify            },
  { u'v', u"vrt:",         OPTION_PREFIX, OnVerifyRetry       },
  { u'w', u"wipeclean",    OPTION_EXACT,  OnWipeClean         },
  { u'w', u"writehdrfile", OPTION_EXACT,  OnWriteHdr          },
  { u'x', u"x",            OPTION_EXACT,  OnSkipModel         },
};

STATIC CHAR16
LowerChar (
  IN CHAR16  Char
  )
{
  return (Char >= u'A' && Char <= u'Z') ? (CHAR16)(Char - u'A' + u'a') : Char;
}

//
// The custom string of -oemcus: the bare token in 8-bit characters, upper-cased.
//
STATIC BOOLEAN
TakeCustomString (
  IN     CONST CHAR16          *Token,
  IN OUT COMMAND_LINE_OPTIONS  *Options
  )
{
  UINTN  Length;
  UINTN  Index;

  // A length below the limit leaves at least one of the zeros written below as terminator. A
  // second "cus" token replaces the first completely.
  Length = SettingsStrLength (Token, OEM_CUSTOM_STRING_LENGTH);
  if (Length >= OEM_CUSTOM_STRING_LENGTH) {
    return FALSE;
  }
  ZeroMem (Options->OemCustomString, sizeof (Options->OemCustomString));
  for (Index = 0; Index < Length; Index++) {
    Options->OemCustomString[Index] = (CHAR8)Token[Index];
  }
  AsciiToUpperN (Options->OemCustomString, Length);
  return TRUE;
}

BOOLEAN
ParseOneOption (
  IN     CHAR16                *Token,
  IN OUT COMMAND_LINE_OPTIONS  *Options
  )
{
  CHAR8    Narrow[COMMAND_LINE_VALUE_CHARS];
  UINTN    Length;
  UINTN    Index;
  UINTN    OptionLength;
  CHAR16   Group;
  BOOLEAN  Result;

  if (Token == NULL || Options == NULL) {
    return FALSE;
  }
  Length = SettingsStrLength (Token, COMMAND_LINE_VALUE_CHARS);
  if (Length == 0 || Length >= COMMAND_LINE_VALUE_CHARS) {
    return FALSE;
  }

  // The only bare token accepted is one starting with "cus", and only after -oemcus on the same
  // record: "-oemcus cusab1" stores CUSAB1, while the reverse order fails on the first token.
  if (Token[0] != u'-' && Token[0] != u'/') {
    if (Options->OemCustomization && Length >= 3 && StrnCmpNoCase (Token, u"cus", 3)) {
      return TakeCustomString (Token, Options);
    }
    return FALSE;
  }
  if (Length < 2) {
    return FALSE;
  }

  // Table groups are lower-case, hence LowerChar. Help is answered here and needs no row, but the
  // token must be exactly two characters, so -h passes and -help fails.
  Group = LowerChar (Token[1]);
  if (Group == u'?' || Group == u'h') {
    return (Length == 2) ? OnHelp (Options, NULL) : FALSE;
  }

  for (Index = 0; Index < Length; Index++) {
    Narrow[Index] = (CHAR8)Token[Index];
  }
  Narrow[Length] = '\0';

  Result = FALSE;
  // The first matching row decides, even when its handler refuses. Exact rows compare lengths, so
  // -ecb does not stop at "ec". The bare "r" prefix row must stay last in its group: -r17 gets
  // through to it and marks type 17, but placed earlier it would catch -ra and -reboot and fail on
  // their letters.
  for (Index = 0; Index < ARRAY_SIZE (mOptionTable); Index++) {
    CONST OPTION_ROW  *Row = &mOptionTable[Index];
    if (Row->Group != Group) {
      continue;
    }
    OptionLength = SettingsStrLength (Row->Text, 32);
    if (OptionLength > Length - 1 || !StrnCmpNoCase (&Token[1], Row->Text, OptionLength)) {
      continue;
    }
    if (Row->Kind == OPTION_EXACT && OptionLength != Length - 1) {
      continue;
    }
    Result = Row->Handler (Options, (Row->Kind == OPTION_PREFIX) ? &Narrow[1 + OptionLength] : NULL);
    break;
  }
  // The copy may hold the password from -pass:, so it is cleared on the way out.
  ZeroMem (Narrow, sizeof (Narrow));
  return Result;
}

// ---------------------------------------------------------------------------
// Argument vector
// ---------------------------------------------------------------------------

STATIC VOID
SetBadToken (
  OUT CHAR16        *BadToken,
  IN  CONST CHAR16  *Token
  )
{
  UINTN  Index;

  if (BadToken == NULL) {
    return;
  }
  for (Index = 0; Token != NULL && Index < COMMAND_LINE_BAD_TOKEN_CHARS - 1 && Token[Index] != 0; Index++) {
    BadToken[Index] = Token[Index];
  }
  BadToken[Index] = 0;
}

STATIC BOOLEAN
AppendArgument (
  IN OUT CHAR16        *Text,
  IN OUT UINTN         *Used,
  IN     CONST CHAR16  *Argument
  )
{
  UINTN  Length;

  Length = SettingsStrLength (Argument, COMMAND_LINE_TEXT_CHARS);
  // Counts the leading space and, through >=, the terminator: "-q" on empty text needs four places
  // and leaves Used at 3, on the new terminator. Nothing is written when the argument does not
  // fit.
  if (*Used + 1 + Length >= COMMAND_LINE_TEXT_CHARS) {
    return FALSE;
  }
  Text[(*Used)++] = u' ';
  CopyMem (&Text[*Used], Argument, Length * sizeof (CHAR16));
  *Used      += Length;
  Text[*Used] = 0;
  return TRUE;
}

// Joins the arguments to one text, keeps a copy for the caller and then splits the text at spaces,
// so an argument with spaces inside counts as several tokens; the package options, being one
// string, rely on this. Options is not reset here. FileName, CommandLine and BadToken must hold
// COMMAND_LINE_FILE_NAME_CHARS, COMMAND_LINE_TEXT_CHARS and COMMAND_LINE_BAD_TOKEN_CHARS
// characters.
BOOLEAN
ParseArgumentsInto (
  IN     UINTN                 Argc,
  IN     CHAR16                **Argv,
  IN     BOOLEAN               Packaged,
  IN     CONST CHAR8           *PackageOptions OPTIONAL,
  OUT    CHAR16                *FileName,
  OUT    CHAR16                *CommandLine,
  OUT    CHAR16                *BadToken,
  IN OUT COMMAND_LINE_OPTIONS  *Options
  )
{
  CHAR16        Text[COMMAND_LINE_TEXT_CHARS];
  CHAR16        Wide[COMMAND_LINE_TEXT_CHARS];
  CONST CHAR16  *Name;
  CHAR16        *Token;
  UINTN         Used;
  UINTN         Index;
  UINTN         First;
  BOOLEAN       Result;

  if (FileName == NULL || CommandLine == NULL || BadToken == NULL || Options == NULL ||
      (Argc > 0 && Argv == NULL)) {
    return FALSE;
  }
  FileName[0]    = 0;
  CommandLine[0] = 0;
  BadToken[0]    = 0;

  Name = NULL;
  // A package takes Argv[0], the program itself, as its file; otherwise the first argument is the
  // file unless it starts like an option.
  if (Packaged) {
    Name = (Argc > 0) ? Argv[0] : NULL;
  } else if (Argc > 1 && Argv[1] != NULL && Argv[1][0] != u'-' && Argv[1][0] != u'/') {
    Name = Argv[1];
  }
  if (Name != NULL) {
    if (SettingsStrLength (Name, COMMAND_LINE_FILE_NAME_CHARS) >= COMMAND_LINE_FILE_NAME_CHARS) {
      SetBadToken (BadToken, Name);
      return FALSE;
    }
    StrCopyBounded (FileName, COMMAND_LINE_FILE_NAME_CHARS, Name);
  }
  // Options start at Argv[2] only when Argv[1] was taken as the file name. In a package the name
  // came from Argv[0], so Argv[1] is already an option.
  First = (FileName[0] == 0 || Packaged) ? 1 : 2;

  Used    = 0;
  Text[0] = 0;
  for (Index = First; Index < Argc; Index++) {
    if (Argv[Index] == NULL) {
      continue;
    }
    if (!AppendArgument (Text, &Used, Argv[Index])) {
      SetBadToken (BadToken, Argv[Index]);
      return FALSE;
    }
  }
  // Package options go after the user's arguments, so where the last option wins the package
  // decides: -s typed by the user and -r in the package end with Reboot 1.
  if (Packaged && PackageOptions != NULL) {
    UINTN  Length = SettingsAsciiLength (PackageOptions, COMMAND_LINE_TEXT_CHARS);
    if (Length >= COMMAND_LINE_TEXT_CHARS) {
      SetBadToken (BadToken, u"(package options)");
      return FALSE;
    }
    for (Index = 0; Index < Length; Index++) {
      Wide[Index] = (CHAR16)(UINT8)PackageOptions[Index];
    }
    Wide[Length] = 0;
    if (!AppendArgument (Text, &Used, Wide)) {
      SetBadToken (BadToken, Wide);
      return FALSE;
    }
  }
  // Has to come before the loop, because StrTokenize writes zeros into Text. Used + 1 takes the
  // terminator along.
  CopyMem (CommandLine, Text, (Used + 1) * sizeof (CHAR16));

  Result = TRUE;
  for (Token = StrTokenize (Text, u" "); Token != NULL; Token = StrTokenize (NULL, u" ")) {
    // Stops at the first bad token. Options before it stay recorded, so after FALSE the record
    // holds part of the command line.
    if (!ParseOneOption (Token, Options)) {
      SetBadToken (BadToken, Token);
      Result = FALSE;
      break;
    }
  }
  // After an early break the cursor still points into Text, which is a local; clearing it keeps a
  // later StrTokenize call with NULL from reading a dead buffer.
  mCommandTokenCursor = NULL;
  ZeroMem (Text, sizeof (Text));
  ZeroMem (Wide, sizeof (Wide));
  return Result;
}

BOOLEAN
ParseArguments (
  IN  UINTN        Argc,
  IN  CHAR16       **Argv,
  IN  BOOLEAN      Packaged,
  IN  CONST CHAR8  *PackageOptions OPTIONAL,
  OUT CHAR16       *FileName,
  OUT CHAR16       *CommandLine,
  OUT CHAR16       *BadToken
  )
{
  return ParseArgumentsInto (Argc, Argv, Packaged, PackageOptions, FileName, CommandLine, BadToken,
                             &gCommandLineOptions);
}

// ---------------------------------------------------------------------------
// Merge
// ---------------------------------------------------------------------------

#define COPY_WHEN_SET(Field)        \
  if (Options->Field != 0) {        \
    Switch->Field = 1;              \
  }

// Applies the sources from weakest to strongest: the values already in Switch, then the BIOS's
// control switch, then the options. Either source may be NULL and is then left out. The options
// are read but not cleared, so the password stays in the record until it is wiped.
VOID
MergeCommandLineToSwitch (
  IN OUT FUNCTIONAL_SWITCH           *Switch,
  IN     CONST BIOS_CONTROL_SWITCH   *BiosControlSwitch OPTIONAL,
  IN     CONST COMMAND_LINE_OPTIONS  *Options OPTIONAL
  )
{
  UINTN  Index;

  if (Switch == NULL) {
    return;
  }
  // These are plain copies that replace what Switch held, with both 0 and 1 taken over. They are
  // skipped as a group when IsIniTextKept returns TRUE, and the options below can still override
  // several of them.
  if (BiosControlSwitch != NULL && !IsIniTextKept ()) {
    Switch->CheckModelName         = BiosControlSwitch->bCheckModelName;
    Switch->CheckVersion           = BiosControlSwitch->bCheckVersion;
    Switch->ShowModelName          = BiosControlSwitch->bShowModelName;
    Switch->ShowVersion            = BiosControlSwitch->bShowVersion;
    Switch->AllowSameVersionUpdate = BiosControlSwitch->bAllowSameVersionUpdate;
    Switch->CompareBeforeWrite     = BiosControlSwitch->bCompareBeforeWrite;
    Switch->VerifyChecksum         = BiosControlSwitch->bVerifyChecksum;
    Switch->AllowAlp               = BiosControlSwitch->AllowAlp;
  }
  if (Options == NULL) {
    return;
  }

  if (Options->PowerCheckGiven) {
    Switch->CheckAC = Options->CheckAC;
    Switch->CheckDC = Options->CheckDC;
  }
  // Confirm, SkipModelCheck and the five Query fields are copied as they are, so an option not
  // given writes 0 over an earlier value. VerifyChecksum is only raised, which keeps a 1 from the
  // BIOS's switch.
  Switch->Confirm = Options->Confirm;
  if (Options->VerifyChecksum) {
    Switch->VerifyChecksum = 1;
  }
  Switch->SkipModelCheck = Options->SkipModelCheck;
  if (Options->SkipModelCheck) {
    Switch->CheckModelName = 0;
    Switch->CheckVersion   = 0;
  }
  if (Options->HideIds) {
    Switch->ShowModelName = 0;
  }
  Switch->QueryProtectMap  = Options->QueryProtectMap;
  Switch->QueryPrivateMap  = Options->QueryPrivateMap;
  Switch->QueryBvdtMap     = Options->QueryBvdtMap;
  Switch->QueryRegionMap   = Options->QueryRegionMap;
  Switch->QueryWholeRomMap = Options->QueryWholeRomMap;

  if (Options->SmiRetryGiven) {
    Switch->SMIErrorRetryCount = Options->SMIErrorRetryCount;
    Switch->SMIErrorRetryDelay = Options->SMIErrorRetryDelay;
  }
  if (Options->VerifyRetryGiven) {
    Switch->VerifyErrorRetryCount = Options->VerifyErrorRetryCount;
  }

  // The flags copied this way only add: an option sets the field to 1 and its absence leaves the
  // switch as it was, so a setting made earlier cannot be switched off here.
  COPY_WHEN_SET (FlashAll);
  COPY_WHEN_SET (FlashAllWithProtectArea);
  COPY_WHEN_SET (UseBvdtRomMap);
  for (Index = 0; Index < FLASH_TYPE_COUNT; Index++) {
    if (Options->FlashType[Index] != 0) {
      Switch->FlashType[Index] = 1;
    }
  }
  COPY_WHEN_SET (Bios);
  COPY_WHEN_SET (GbE);
  COPY_WHEN_SET (ME);
  COPY_WHEN_SET (PlatformData);
  COPY_WHEN_SET (DESC);
  COPY_WHEN_SET (SkipRegionCheck);
  COPY_WHEN_SET (UpdateEcWithBiosAndPercentage);
  COPY_WHEN_SET (UpdateEcWithBios);
  COPY_WHEN_SET (UpdateEcWithPercentage);
  COPY_WHEN_SET (UpdateEc);
  COPY_WHEN_SET (EcBiosOnly);
  COPY_WHEN_SET (EspSecureUpdate);
  COPY_WHEN_SET (DebugMode);
  COPY_WHEN_SET (ClearCMOS);
  COPY_WHEN_SET (UpdateFactoryCopy);
  COPY_WHEN_SET (UpdateNvStorage);
  COPY_WHEN_SET (SkipSecureBootProtectionCheck);
  COPY_WHEN_SET (SkipSecureBootProtectNV);
  COPY_WHEN_SET (ShowNewBiosId);
  COPY_WHEN_SET (ShowCurrentBiosId);
  COPY_WHEN_SET (Silent);
  COPY_WHEN_SET (SummarizeDisplay);
  COPY_WHEN_SET (PreserveDmiData);
  for (Index = 0; Index < PRESERVE_DMI_TYPE_COUNT; Index++) {
    if (Options->PreserveDmiType[Index] != 0) {
      Switch->PreserveDmiType[Index] = 1;
    }
  }
  COPY_WHEN_SET (SecureDataNvStorage);
  COPY_WHEN_SET (SecureDataOem);
  COPY_WHEN_SET (SecureDataVariable);
  COPY_WHEN_SET (SecureDataByType);
  for (Index = 0; Index < SECURE_DATA_TYPE_COUNT; Index++) {
    if (Options->SecureDataType[Index] != 0) {
      Switch->SecureDataType[Index] = 1;
    }
  }
  for (Index = 0; Index < OEM_COMMAND_COUNT; Index++) {
    if (Options->OemCommand[Index] != 0) {
      Switch->OemCommand[Index] = 1;
    }
  }
  // A password given on this command line replaces the kept one as a whole,
  // so a shorter password never keeps the tail of a longer earlier one.
  if (Options->PasswordText[0] != '\0') {
    ZeroMem (Switch->PasswordText, sizeof (Switch->PasswordText));
    // Copies one byte less than the switch's buffer, so the zero left by ZeroMem ends the text.
    // The record's PasswordText must be at least that long.
    CopyMem (Switch->PasswordText, Options->PasswordText, sizeof (Switch->PasswordText) - 1);
  }
  COPY_WHEN_SET (DirectFlash);
  COPY_WHEN_SET (PreserveVariableRegion);
  COPY_WHEN_SET (ShowBuildDateTime);
  COPY_WHEN_SET (FlatForceFlash);
  COPY_WHEN_SET (MfgMode);
  COPY_WHEN_SET (OemCustomization);
  COPY_WHEN_SET (AmdDualROM);

  for (Index = 0; Index < CHIPSET_REGION_COUNT; Index++) {
    // Slots are matched by position: a single -fcr: replaces slot 0 and leaves the later slots of
    // the switch alone.
    if (Options->ChipsetRegion[Index] != CHIPSET_REGION_EMPTY) {
      Switch->ChipsetRegion[Index] = Options->ChipsetRegion[Index];
    }
  }
  if (Options->CompareBeforeWrite == 0) {
    Switch->CompareBeforeWrite = 0;
  }
  if (Options->FlashDeviceGiven) {
    Switch->FlashDevice = Options->FlashDevice;
  }
  if (Options->FlashProtectArea) {
    Switch->FlashProtectArea = 1;
    Switch->FlashAreaType    = Options->FlashAreaType;
  }
  if (Options->UpdateFSA) {
    Switch->UpdateFSA     = 1;
    Switch->UpdateOffset  = Options->UpdateOffset;
    Switch->UpdateSize    = Options->UpdateSize;
    Switch->UpdateAddress = Options->UpdateAddress;
  }
  // The Override fields repeat the choice beside Reboot and Shutdown. With -n all of them but
  // OverrideDoNothing are 0; with no action option nothing is written, so the switch's own Reboot
  // and Shutdown stay.
  if (Options->FinalActionGiven) {
    Switch->Reboot            = Options->Reboot;
    Switch->Shutdown          = Options->Shutdown;
    Switch->OverrideReboot    = Options->Reboot;
    Switch->OverrideShutdown  = Options->Shutdown;
    Switch->OverrideDoNothing = Options->DoNothing;
  }
  if (Options->OemCustomString[0] != '\0') {
    // Copies the whole buffer, so the zeros after the new string also clear the tail of an older
    // one; the record's buffer must be no smaller than the switch's.
    CopyMem (Switch->OemCustomString, Options->OemCustomString, sizeof (Switch->OemCustomString));
  }
  if (Options->SelectFlashRom) {
    Switch->SelectFlashRom = 1;
    Switch->SelectNumber   = Options->SelectNumber;
  }
}
