/** @file
  platform.ini: normalisation, the kept text, key lookup, the key table and
  the settings dump.
**/
#include "PlatformIni.h"
#include "CommandLine.h"
#include "EngineBuild.h"
#include "VersionCompare.h"
#include "SettingsExternal.h"
#include "SettingsInternal.h"

// Turns the text of platform.ini into gPlatformIniSettings and, through the merge, into the
// engine's switch. LoadOption normalises the caller's buffer, keeps a private copy, reads the key
// table from it, merges, sets up the log and dumps the result; CheckLoadOption stops after the key
// table. Lookups search the kept copy and rely on its lower-case headers and keys and on the
// blanks being gone around '='. The Read helpers use the present field value as default, so
// SetIniDefaults has to run before a load that should not inherit values from the previous one.
PLATFORM_INI_SETTINGS  gPlatformIniSettings;

// Pool buffer owned by this module. It is one byte longer than mKeptLength, and that extra zero
// byte ends the text.
STATIC CHAR8    *mKeptText     = NULL;
STATIC UINTN    mKeptLength    = 0;
// TRUE after an empty text was kept as well, since KeepIniText allocates a buffer even for length
// 0.
STATIC BOOLEAN  mIniTextKept   = FALSE;
// Changed only through SetIniSettingsLoaded; LoadOption and CheckLoadOption do not touch it, so
// the caller has to report a finished load.
STATIC BOOLEAN  mSettingsLoaded = FALSE;

// ---------------------------------------------------------------------------
// Kept text
// ---------------------------------------------------------------------------

CONST CHAR8 *
GetKeptIniText (
  OUT UINTN  *Length OPTIONAL
  )
{
  // With no text kept the length is 0 and the returned pointer is NULL.
  if (Length != NULL) {
    *Length = mKeptLength;
  }
  // The caller gets the module's own buffer, not a copy. The pointer goes stale with the next load
  // or with FreeKeptIniText.
  return mKeptText;
}

BOOLEAN
IsIniTextKept (
  VOID
  )
{
  return mIniTextKept;
}

// Wipes the text before the pool gets it back, then resets all three variables so that a repeated
// call does nothing. The parsed values in gPlatformIniSettings stay.
VOID
FreeKeptIniText (
  VOID
  )
{
  if (mKeptText != NULL) {
    ZeroMem (mKeptText, mKeptLength);
    FreePool (mKeptText);
  }
  mKeptText    = NULL;
  mKeptLength  = 0;
  mIniTextKept = FALSE;
}

VOID
SetIniSettingsLoaded (
  IN BOOLEAN  Loaded
  )
{
  mSettingsLoaded = Loaded;
}

BOOLEAN
IsIniSettingsLoaded (
  VOID
  )
{
  return mSettingsLoaded;
}

//
// Replaces the kept text with a copy of Text. The old text stays when the
// new buffer cannot be allocated.
//
STATIC EFI_STATUS
KeepIniText (
  IN CONST CHAR8  *Text,
  IN UINTN        Length
  )
{
  CHAR8  *Buffer;

  // The extra zeroed byte is the terminator. It also makes an empty text yield a real buffer, so
  // ApplyIniSettings still runs for it.
  Buffer = (CHAR8 *)AllocateZeroPool (Length + 1);
  if (Buffer == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Length > 0 && Text != NULL) {
    CopyMem (Buffer, Text, Length);
  }
  // The old buffer is released only after the copy, so a failed allocation loses nothing and Text
  // may even point into the old text.
  if (mKeptText != NULL) {
    FreePool (mKeptText);
  }
  mKeptText    = Buffer;
  mKeptLength  = Length;
  mIniTextKept = TRUE;
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Normalisation
// ---------------------------------------------------------------------------

STATIC CHAR8
ToLowerAZ (
  IN CHAR8  Char
  )
{
  // Changes only the ASCII letters A to Z; any other byte, such as one of a multi-byte character,
  // passes through as it is.
  return (Char >= 'A' && Char <= 'Z') ? (CHAR8)(Char - 'A' + 'a') : Char;
}

//
// Normalises one line (no line feed) into Out; returns its length.
//
STATIC UINTN
NormalizeLine (
  IN  CONST CHAR8  *Line,
  IN  UINTN        Length,
  OUT CHAR8        *Out
  )
{
  UINTN  Equal;
  UINTN  KeyStart;
  UINTN  KeyEnd;
  UINTN  ValueStart;
  UINTN  ValueEnd;
  UINTN    Used;
  UINTN    Index;
  BOOLEAN  HasReturn;

  // The first '=' divides key and value; later ones belong to the value part.
  for (Equal = 0; Equal < Length && Line[Equal] != '='; Equal++) {
  }
  // A line without '=' is lower-cased whole and not trimmed. This is how "[Region]" becomes the
  // "[region]" that FindSection looks for.
  if (Equal == Length) {
    for (Index = 0; Index < Length; Index++) {
      Out[Index] = ToLowerAZ (Line[Index]);
    }
    return Length;
  }

  // Only blanks are trimmed, not tabs. As an example, " Flag = 1 " with a carriage return at the
  // end becomes "flag=1" followed by that carriage return.
  KeyStart = 0;
  KeyEnd   = Equal;
  while (KeyStart < KeyEnd && Line[KeyStart] == ' ') {
    KeyStart++;
  }
  while (KeyEnd > KeyStart && Line[KeyEnd - 1] == ' ') {
    KeyEnd--;
  }
  ValueStart = Equal + 1;
  ValueEnd   = Length;
  // A carriage return at the end stays; blanks before it are dropped.
  HasReturn  = (BOOLEAN)(ValueEnd > ValueStart && Line[ValueEnd - 1] == '\r');
  if (HasReturn) {
    ValueEnd--;
  }
  while (ValueStart < ValueEnd && Line[ValueStart] == ' ') {
    ValueStart++;
  }
  while (ValueEnd > ValueStart && Line[ValueEnd - 1] == ' ') {
    ValueEnd--;
  }

  // The key is lower-cased but the value keeps its case, because values carry file names and
  // messages. The result is at most as long as the input line, so an Out buffer of Length bytes is
  // enough.
  Used = 0;
  for (Index = KeyStart; Index < KeyEnd; Index++) {
    Out[Used++] = ToLowerAZ (Line[Index]);
  }
  Out[Used++] = '=';
  for (Index = ValueStart; Index < ValueEnd; Index++) {
    Out[Used++] = Line[Index];
  }
  if (HasReturn) {
    Out[Used++] = '\r';
  }
  return Used;
}

VOID
NormalizeIniText (
  IN OUT CHAR8  *Text,
  IN OUT UINTN  *Length
  )
{
  CHAR8  *Work;
  CHAR8  Line[INI_LINE_BUFFER_SIZE];
  UINTN  InputLength;
  UINTN  End;
  UINTN  Position;
  UINTN  LineStart;
  UINTN  LineLength;
  UINTN  Normalized;
  UINTN  Out;

  // An empty or missing text is left alone, including its length.
  if (Text == NULL || Length == NULL || *Length == 0) {
    return;
  }
  InputLength = *Length;
  // The text ends at its length or at its first zero byte.
  for (End = 0; End < InputLength && Text[End] != '\0'; End++) {
  }

  // The work buffer has the size of the input, and the length checks below hold the output to that
  // size. If it cannot be allocated, text and length stay as they came.
  Work = (CHAR8 *)AllocatePool (InputLength);
  if (Work == NULL) {
    return;
  }

  Out      = 0;
  Position = 0;
  while (Position < End) {
    if (Text[Position] == '\n') {
      Position++;
      continue;
    }
    LineStart = Position;
    // Stops on the line feed without consuming it. The next pass of the outer loop skips it, so
    // each continue below can leave Position where it is.
    while (Position < End && Text[Position] != '\n') {
      Position++;
    }
    LineLength = Position - LineStart;

    // A comment is recognised only by a ';' in the first column; the line is dropped from the kept
    // text.
    if (Text[LineStart] == ';') {
      continue;
    }
    // With CR LF line ends a blank line still holds its carriage return, so it needs a test of its
    // own.
    if (LineLength == 1 && Text[LineStart] == '\r') {
      continue;
    }
    if (LineLength > INI_LINE_BUFFER_SIZE - 2) {
      // Longer than the line buffer: the line cannot hold a valid setting.
      LevelPrint (4, u"Skip settings line longer than %d characters\n", (INT32)(INI_LINE_BUFFER_SIZE - 2));
      continue;
    }

    Normalized = NormalizeLine (&Text[LineStart], LineLength, Line);
    // Only a last line without a line feed can run out of room for the feed that is added. For the
    // input "a=1" the sum is 0 + 3 + 1, which exceeds 3, so the line goes in without a feed.
    if (Out + Normalized + 1 > InputLength) {
      // A last line without a line feed still fits without one; it is kept
      // so that the text is read completely.
      if (Out + Normalized <= InputLength) {
        CopyMem (&Work[Out], Line, Normalized);
        Out += Normalized;
      }
      break;
    }
    CopyMem (&Work[Out], Line, Normalized);
    Out       += Normalized;
    Work[Out++] = '\n';
  }

  // The caller's buffer is cleared over its full old length, so no tail of the longer original is
  // left behind the shortened text.
  ZeroMem (Text, InputLength);
  CopyMem (Text, Work, Out);
  *Length = Out;
  // The work buffer held the same settings text and is wiped before it is released.
  ZeroMem (Work, InputLength);
  FreePool (Work);
}

// ---------------------------------------------------------------------------
// Lookup
// ---------------------------------------------------------------------------

STATIC BOOLEAN
FindBytes (
  IN  CONST CHAR8  *Data,
  IN  UINTN        Start,
  IN  UINTN        End,
  IN  CONST CHAR8  *Pattern,
  IN  UINTN        PatternLength,
  OUT UINTN        *Found
  )
{
  UINTN  Position;

  // End is compared with Start before the subtraction, since the unsigned difference would
  // otherwise wrap to a huge range.
  if (PatternLength == 0 || End < Start || End - Start < PatternLength) {
    return FALSE;
  }
  //
  // The first byte is tested before the whole pattern: every key lookup
  // searches the text, and most positions fail on that byte.
  //
  for (Position = Start; Position + PatternLength <= End; Position++) {
    if ((Data[Position] == Pattern[0]) && (CompareMem (&Data[Position], Pattern, PatternLength) == 0)) {
      *Found = Position;
      return TRUE;
    }
  }
  return FALSE;
}

//
// Builds Prefix Name Suffix into Out (Size bytes); FALSE when it does not fit.
//
STATIC BOOLEAN
BuildPattern (
  OUT CHAR8        *Out,
  IN  UINTN        Size,
  IN  CONST CHAR8  *Prefix,
  IN  CONST CHAR8  *Name,
  IN  CONST CHAR8  *Suffix,
  OUT UINTN        *Length
  )
{
  // Makes the two search patterns, "[section]" and "key=", in the same lower case that
  // NormalizeLine gives the text.
  UINTN        Used;
  CONST CHAR8  *Pieces[3];
  UINTN        Piece;

  Pieces[0] = Prefix;
  Pieces[1] = Name;
  Pieces[2] = Suffix;
  Used      = 0;
  for (Piece = 0; Piece < 3; Piece++) {
    for (CONST CHAR8 *Char = Pieces[Piece]; *Char != '\0'; Char++) {
      // One byte stays reserved for the terminator: a Size of 8 takes 7 characters, and the eighth
      // makes the call fail instead of giving a shortened pattern that might match another name.
      if (Used + 1 >= Size) {
        return FALSE;
      }
      Out[Used++] = ToLowerAZ (*Char);
    }
  }
  Out[Used] = '\0';
  *Length   = Used;
  return TRUE;
}

STATIC BOOLEAN
FindSection (
  IN  CONST CHAR8  *Section,
  OUT UINTN        *HeaderStart,
  OUT UINTN        *HeaderLength
  )
{
  // Looks for the first bracketed header of that name and returns its offset and length within the
  // kept text. Both outputs count only when the result is TRUE.
  CHAR8  Header[INI_LINE_BUFFER_SIZE];

  if (mKeptText == NULL || Section == NULL) {
    return FALSE;
  }
  if (!BuildPattern (Header, sizeof (Header), "[", Section, "]", HeaderLength)) {
    return FALSE;
  }
  return FindBytes (mKeptText, 0, mKeptLength, Header, *HeaderLength, HeaderStart);
}

BOOLEAN
GetIniValue (
  IN OUT CHAR8  *Section,
  IN OUT CHAR8  *Key,
  OUT    CHAR8  *Value
  )
{
  CHAR8  Pattern[INI_LINE_BUFFER_SIZE];
  UINTN  PatternLength;
  UINTN  Header;
  UINTN  HeaderLength;
  UINTN  RangeStart;
  UINTN  RangeEnd;
  UINTN  Match;
  UINTN  LineEnd;
  UINTN  Scan;
  UINTN  ValueStart;
  UINTN  ValueEnd;
  UINTN  Copy;

  // Value is left unwritten on each FALSE return of this method, so callers can keep their
  // default.
  if (Section == NULL || Key == NULL || Value == NULL || mKeptText == NULL) {
    return FALSE;
  }
  // Both names are lower-cased in the caller's memory, so they must be writable. Constant names go
  // through GetIniString, which makes copies.
  AsciiStrLower (Section);
  AsciiStrLower (Key);

  if (!FindSection (Section, &Header, &HeaderLength)) {
    return FALSE;
  }
  if (!BuildPattern (Pattern, sizeof (Pattern), "", Key, "=", &PatternLength)) {
    return FALSE;
  }

  // The section runs from behind its header to the next '[' or to the end of the text.
  RangeStart = Header + HeaderLength;
  for (RangeEnd = RangeStart; RangeEnd < mKeptLength && mKeptText[RangeEnd] != '['; RangeEnd++) {
  }
  // If a key occurs twice in the section, the first one counts.
  if (!FindBytes (mKeptText, RangeStart, RangeEnd, Pattern, PatternLength, &Match)) {
    return FALSE;
  }

  // Follows the line to its own end and not to RangeEnd, so a '[' inside the value does not cut it
  // short.
  for (LineEnd = Match; LineEnd < mKeptLength && mKeptText[LineEnd] != '\n'; LineEnd++) {
  }
  // Ends the line at a carriage return, which NormalizeLine leaves in place, so that it does not
  // become part of the value.
  for (Scan = Match; Scan < LineEnd; Scan++) {
    if (mKeptText[Scan] == '\r') {
      LineEnd = Scan;
      break;
    }
  }

  // Extra '=' signs before the value are skipped and the next one after it ends the value:
  // "name==a=b" yields "a".
  ValueStart = Match + PatternLength;
  while (ValueStart < LineEnd && mKeptText[ValueStart] == '=') {
    ValueStart++;
  }
  for (ValueEnd = ValueStart; ValueEnd < LineEnd && mKeptText[ValueEnd] != '='; ValueEnd++) {
  }
  // An empty value is treated like a missing key, so "FileName=" leaves the earlier file name in
  // force.
  if (ValueEnd == ValueStart) {
    return FALSE;
  }

  // A longer value is cut, not refused. Value must have room for INI_STRING_SIZE bytes, whatever
  // length the caller expects.
  Copy = ValueEnd - ValueStart;
  if (Copy > INI_STRING_SIZE - 1) {
    Copy = INI_STRING_SIZE - 1;
  }
  CopyMem (Value, &mKeptText[ValueStart], Copy);
  Value[Copy] = '\0';
  return TRUE;
}

BOOLEAN
GetIniString (
  IN  CONST CHAR8  *Section,
  IN  CONST CHAR8  *Key,
  OUT CHAR8        *Value
  )
{
  // Local copies let callers pass string literals, since GetIniValue lower-cases its arguments in
  // place. A name too long for its copy counts as not found.
  CHAR8  SectionName[INI_LINE_BUFFER_SIZE];
  CHAR8  KeyName[INI_LINE_BUFFER_SIZE];

  if (!SettingsAsciiCopy (SectionName, sizeof (SectionName), Section) ||
      !SettingsAsciiCopy (KeyName, sizeof (KeyName), Key)) {
    return FALSE;
  }
  return GetIniValue (SectionName, KeyName, Value);
}

INT32
GetIniDecimal (
  IN CONST CHAR8  *Section,
  IN CONST CHAR8  *Key,
  IN INT32        Default
  )
{
  CHAR8  Value[INI_STRING_SIZE];

  if (!GetIniString (Section, Key, Value)) {
    return Default;
  }
  // Converts without any range test. ReadIntRange examines the same text separately and records a
  // number outside its limits.
  return (INT32)(UINT32)AsciiStrToDecimal (Value);
}

INT32
GetIniHex (
  IN CONST CHAR8  *Section,
  IN CONST CHAR8  *Key,
  IN INT32        Default
  )
{
  CHAR8  Value[INI_STRING_SIZE];

  if (!GetIniString (Section, Key, Value)) {
    return Default;
  }
  // Hexadecimal counterpart of GetIniDecimal. The key table uses it only for the two
  // [OemCompleteAction] codes, which have no range check.
  return (INT32)AsciiStrToHex (Value);
}

BOOLEAN
IsIniSectionFound (
  IN CONST CHAR8  *Section
  )
{
  UINTN  Start;
  UINTN  Length;

  // The header alone is enough; a section without keys is found too.
  return FindSection (Section, &Start, &Length);
}

// ---------------------------------------------------------------------------
// Key table
// ---------------------------------------------------------------------------

STATIC VOID
ReadBool (
  IN     CONST CHAR8  *Section,
  IN     CONST CHAR8  *Key,
  IN OUT BOOLEAN      *Field
  )
{
  *Field = (BOOLEAN)(GetIniDecimal (Section, Key, (INT32)*Field) == 1);
}

//
// The first numeric key of the last applied text whose value is not a
// number in its range, as "[Section] Key=Value" (empty: none). The engine
// refuses to run on such settings instead of letting a value wrap into a
// different one (a retry count into a near-endless wait, an index past its
// table).
//
STATIC CHAR8  mIniNumberError[INI_STRING_SIZE];

CONST CHAR8 *
IniNumberError (
  VOID
  )
{
  // NULL means that no bad number was recorded. Otherwise the text lies in a static buffer that
  // the next ReadIniSettings clears.
  return (mIniNumberError[0] != '\0') ? mIniNumberError : NULL;
}

//
// A decimal number in [Min, Max]: digits from the start of the value up to
// its end or a blank (what follows a blank is a note, as the reader allows).
//
STATIC BOOLEAN
IniNumberInRange (
  IN CONST CHAR8  *Value,
  IN INT32        Min,
  IN INT32        Max
  )
{
  UINTN   Length;
  UINT32  Number;

  for (Length = 0; Value[Length] != '\0' && Value[Length] != ' '; Length++) {
  }
  // The upper limit goes into the conversion and the lower one is tested afterwards, when Number
  // is known to be set. "64 note" is read as 64, "12x" is refused because the x is part of the
  // number text, and "0" fails where Min is 1. Max must not be negative, as it is cast to
  // unsigned.
  return (BOOLEAN)(AsciiReadNumber (Value, Length, 10, (UINT32)Max, &Number) && ((INT32)Number >= Min));
}

STATIC VOID
ReadIntRange (
  IN     CONST CHAR8  *Section,
  IN     CONST CHAR8  *Key,
  IN OUT INT32        *Field,
  IN     INT32        Min,
  IN     INT32        Max
  )
{
  CHAR8  Value[INI_STRING_SIZE];

  *Field = GetIniDecimal (Section, Key, *Field);
  // The field has already taken the converted value, even one out of range, so a caller must ask
  // IniNumberError before using the settings. Only the first bad key is kept, and a missing key is
  // no error.
  if ((mIniNumberError[0] == '\0') && GetIniString (Section, Key, Value) && !IniNumberInRange (Value, Min, Max)) {
    AsciiSPrint (mIniNumberError, sizeof (mIniNumberError), "[%a] %a=%a", Section, Key, Value);
  }
}

STATIC VOID
ReadInt (
  IN     CONST CHAR8  *Section,
  IN     CONST CHAR8  *Key,
  IN OUT INT32        *Field
  )
{
  // The default range is 0 to MAX_INT32; a value with a minus sign is recorded as an error,
  // because only digits are accepted.
  ReadIntRange (Section, Key, Field, 0, MAX_INT32);
}

STATIC VOID
ReadString (
  IN     CONST CHAR8  *Section,
  IN     CONST CHAR8  *Key,
  IN OUT CHAR8        *Field,
  IN     BOOLEAN      DropQuotes
  )
{
  CHAR8  Value[INI_STRING_SIZE];

  // A missing or empty key leaves Field unchanged.
  if (GetIniString (Section, Key, Value)) {
    if (DropQuotes) {
      AsciiStrTrimChar (Value, '"');
    }
    // Copies a fixed INI_STRING_SIZE bytes whatever the text length, so each field passed here
    // must be at least that large.
    CopyMem (Field, Value, INI_STRING_SIZE);
  }
}

//
// Prefix followed by Number in the given base (lower-case digits), at least
// MinDigits digits.
//
STATIC VOID
NumberedKey (
  OUT CHAR8        *Out,
  IN  UINTN        Size,
  IN  CONST CHAR8  *Prefix,
  IN  UINTN        Number,
  IN  UINTN        Base,
  IN  UINTN        MinDigits
  )
{
  CHAR8  Digits[16];
  UINTN  Count;
  UINTN  Used;

  Count = 0;
  // Digits are produced from the lowest up. The do loop runs at least once, so the number 0 still
  // gives one digit.
  do {
    UINTN  Digit = Number % Base;
    Digits[Count++] = (CHAR8)(Digit < 10 ? '0' + Digit : 'a' + Digit - 10);
    Number /= Base;
  } while (Number != 0 && Count < sizeof (Digits));
  // Padding is appended behind the highest digit, which puts it in front once the order is
  // reversed. Number 10 in base 16 with two digits gives "a", then "0", and so "ErrorMsg0a".
  while (Count < MinDigits && Count < sizeof (Digits)) {
    Digits[Count++] = '0';
  }
  Used = 0;
  // Prefix and digits are both cut at Size - 1, which keeps room for the terminator.
  for (; *Prefix != '\0' && Used + 1 < Size; Prefix++) {
    Out[Used++] = *Prefix;
  }
  while (Count > 0 && Used + 1 < Size) {
    Out[Used++] = Digits[--Count];
  }
  Out[Used] = '\0';
}

// Reads each known key from the kept text into gPlatformIniSettings. A key that is absent keeps
// the value from SetIniDefaults or from an earlier load. For the ReadBool keys only 1 means TRUE,
// so a value of 2 switches the option off.
VOID
ReadIniSettings (
  VOID
  )
{
  PLATFORM_INI_SETTINGS  *S;
  CHAR8                  Key[64];
  CHAR8                  Value[INI_STRING_SIZE];
  UINTN                  Index;

  S = &gPlatformIniSettings;
  // Cleared first, so that the reported error belongs to this text and not to one applied earlier.
  mIniNumberError[0] = '\0';

  // The mere presence of the section enables it. When the section is missing the flag goes back to
  // FALSE, whatever it was before.
  S->EnableCommonFlash = IsIniSectionFound ("CommonFlash");
  ReadString ("CommonFlash", "SwitchString", S->SwitchString, FALSE);
  for (Index = 0; Index < INI_ERROR_MSG_COUNT; Index++) {
    NumberedKey (Key, sizeof (Key), "ErrorMsg", Index, 16, 2);
    ReadString ("CommonFlash", Key, S->ErrorMsg[Index], FALSE);
  }

  ReadInt ("MULTI_FD", "Flag", &S->MultiFdFlag);
  for (Index = 0; Index < INI_FD_COUNT; Index++) {
    // Two decimal digits with leading zero: slot 7 is read from "FD#07".
    NumberedKey (Key, sizeof (Key), "FD#", Index, 10, 2);
    ReadString ("MULTI_FD", Key, S->FdFile[Index], FALSE);
  }

  ReadBool ("UI", "SummarizeDisplay", &S->SummarizeDisplay);
  ReadBool ("UI", "DisableAccessRightWarningMessage", &S->DisableAccessRightWarningMessage);
  ReadBool ("UI", "Silent", &S->Silent);
  ReadBool ("UI", "DisplayID", &S->DisplayID);
  ReadBool ("UI", "VersionInfo", &S->VersionInfo);
  ReadBool ("UI", "TamrikInfo", &S->TamrikInfo);

  ReadInt ("AC_Adapter", "Flag", &S->AcFlag);
  ReadInt ("AC_Adapter", "BatteryCheck", &S->BatteryCheck);
  ReadIntRange ("AC_Adapter", "BatteryBound", &S->BatteryBound, 0, 100);

  ReadInt ("Platform_Check", "Flag", &S->PlatformCheckFlag);
  for (Index = 0; Index < INI_PLATFORM_NAME_COUNT; Index++) {
    // The keys count from 1 and the array from 0, so PlatformName1 fills slot 0. The Version and
    // PreserveType keys are shifted in the same way.
    NumberedKey (Key, sizeof (Key), "PlatformName", Index + 1, 10, 1);
    ReadString ("Platform_Check", Key, S->PlatformName[Index], FALSE);
  }
  ReadInt ("PlatformVersion", "Flag", &S->PlatformVersionFlag);
  for (Index = 0; Index < INI_PLATFORM_NAME_COUNT; Index++) {
    NumberedKey (Key, sizeof (Key), "Version", Index + 1, 10, 1);
    ReadString ("PlatformVersion", Key, S->Version[Index], FALSE);
  }

  ReadInt ("Bios_Version_Check", "Flag", &S->BiosVersionCheckFlag);
  ReadBool ("Bios_Version_Check", "CheckByBios", &S->CheckByBios);
  ReadString ("Bios_Version_Check", "CheckByBiosErrorMessage", S->CheckByBiosErrorMessage, TRUE);

  ReadBool ("BIOSVersionFormat", "BIOSVFEnable", &S->BIOSVFEnable);
  ReadString ("BIOSVersionFormat", "VersionFormat", S->VersionFormat, FALSE);

  // The limits match what the merge tells apart: 2 leaves the reboot on, 1 shuts down, 0 does
  // neither.
  ReadIntRange ("FlashComplete", "Action", &S->FlashCompleteAction, 0, 2);
  ReadBool ("FlashComplete", "Pause", &S->FlashCompletePause);

  ReadBool ("FlashSecureBIOSOverride", "EnableFlashSecureBIOSOverride", &S->EnableFlashSecureBIOSOverride);
  // The section name is spelled with other capitals than in the line above, but both find the same
  // section because names are lower-cased before the search.
  ReadIntRange ("FlashSecureBiosOverride", "Action", &S->SecureOverrideAction, 0, 3);

  ReadBool ("ForceFlash", "ALL", &S->ForceAll);
  ReadBool ("ForceFlash", "BB_PEI", &S->BbPei);
  ReadBool ("ForceFlash", "CPU_Microcode", &S->CpuMicrocode);
  ReadBool ("ForceFlash", "Variable", &S->Variable);
  ReadBool ("ForceFlash", "DXE", &S->Dxe);
  ReadBool ("ForceFlash", "EC", &S->Ec);
  ReadBool ("ForceFlash", "Password", &S->Password);
  ReadBool ("ForceFlash", "OEM_NVS", &S->OemNvs);
  ReadBool ("ForceFlash", "Logo", &S->Logo);
  // The named areas are assigned to their type slots, which also clears a slot left on by an
  // earlier load. This must come before the Type# loop, which would otherwise lose its entries for
  // these slots.
  S->AreaType[0x00] = S->BbPei;
  S->AreaType[0x01] = S->CpuMicrocode;
  S->AreaType[0x02] = S->Variable;
  S->AreaType[0x03] = S->Dxe;
  S->AreaType[0x04] = S->Ec;
  S->AreaType[0x05] = S->Logo;
  S->AreaType[0x0F] = S->Password;
  S->AreaType[0x10] = S->OemNvs;
  for (Index = 0; Index < INI_AREA_TYPE_COUNT; Index++) {
    NumberedKey (Key, sizeof (Key), "Type#", Index, 16, 2);
    // A Type# key can only turn an area on. "Type#00=0" does not cancel BB_PEI=1, because both
    // stand for slot 0.
    if (GetIniDecimal ("ForceFlash", Key, 0) == 1) {
      S->AreaType[Index] = TRUE;
    }
  }
  ReadBool ("ForceFlash", "ALP", &S->Alp);
  ReadBool ("ForceFlash", "UseBvdtRomMap", &S->UseBvdtRomMap);

  ReadInt ("Region", "BIOS", &S->RegionBios);
  ReadInt ("Region", "GbE", &S->RegionGbE);
  ReadInt ("Region", "ME", &S->RegionMe);
  ReadInt ("Region", "DESC", &S->RegionDesc);
  ReadInt ("Region", "Platform_Data", &S->RegionPlatformData);
  for (Index = 0; Index < INI_CHIPSET_REGION_COUNT; Index++) {
    NumberedKey (Key, sizeof (Key), "ChipsetRegion#", Index, 10, 2);
    // The unused marker is itself the upper limit, so a text may name it openly to leave a slot
    // out.
    ReadIntRange ("Region", Key, &S->ChipsetRegion[Index], 0, INI_CHIPSET_REGION_UNUSED);
  }
  //
  // The earlier engine does not read [AutoWakeup], [SecureUpdate],
  // [PreserveDmiData], [OemCompleteAction], BIOS_Only, Action_20h and
  // SkipRegionCheck.
  //
  if constexpr (!kEarlierEngineBuild) {
    ReadBool ("Region", "SkipRegionCheck", &S->SkipRegionCheck);
  }

  ReadBool ("DirectFlash", "Enable", &S->DirectFlashEnable);

  ReadBool ("UpdateEC", "Progress_Bar", &S->EcProgressBar);
  if constexpr (!kEarlierEngineBuild) {
    ReadInt ("UpdateEC", "BIOS_Only", &S->EcBiosOnly);
    ReadInt ("UpdateEC", "Action_20h", &S->EcAction20h);
  }
  // The lower limit of 1 keeps a block size of zero from being accepted.
  ReadIntRange ("UpdateEC", "EC_BlockSize", &S->EcBlockSize, 1, INI_EC_BLOCK_KIB_MAX);
  ReadInt ("UpdateEC", "Ignore_21h", &S->EcIgnore21h);

  ReadString ("UpdateOEMME", "MEFileName", S->MeFileName, FALSE);
  ReadString ("UpdateOEMME", "Command", S->MeCommand, FALSE);

  ReadInt ("Log_file", "Flag", &S->LogFlag);
  ReadString ("Log_file", "FileName", S->LogFileName, FALSE);
  ReadInt ("Log_file", "Level", &S->LogLevel);
  // The unsigned comparison catches negative values as well: -1 becomes a very large number and
  // ends up as 4. The merge relies on this when it narrows the level to a byte.
  if ((UINT32)S->LogLevel > 4) {
    S->LogLevel = 4;
  }

  ReadInt ("ReturnErrorCode", "FileNotFound", &S->FileNotFound);
  ReadInt ("ReturnErrorCode", "ErrorBeforeFlash", &S->ErrorBeforeFlash);
  ReadInt ("ReturnErrorCode", "BatteryNotConnect", &S->BatteryNotConnect);
  ReadInt ("ReturnErrorCode", "BatteryCapacityNotEnough", &S->BatteryCapacityNotEnough);
  ReadInt ("ReturnErrorCode", "WriteROMFail", &S->WriteROMFail);
  ReadInt ("ReturnErrorCode", "WriteECFail", &S->WriteECFail);
  ReadInt ("ReturnErrorCode", "WriteExtraDataFail", &S->WriteExtraDataFail);

  ReadInt ("ReturnCodeDefinition", "RETURN_SUCCESSFUL", &S->ReturnSuccessful);
  ReadInt ("ReturnCodeDefinition", "RETURN_MODEL_CHECK_FAIL", &S->ReturnModelCheckFail);
  ReadInt ("ReturnCodeDefinition", "RETURN_USER_CONFIRM_CANCEL", &S->ReturnUserConfirmCancel);
  ReadInt ("ReturnCodeDefinition", "RETURN_AC_NOT_CONNECT", &S->ReturnAcNotConnect);
  ReadInt ("ReturnCodeDefinition", "RETURN_LOAD_DRIVER_FAIL", &S->ReturnLoadDriverFail);
  ReadInt ("ReturnCodeDefinition", "RETURN_NEED_REBOOT", &S->ReturnNeedReboot);
  ReadInt ("ReturnCodeDefinition", "RETURN_USER_EXIT", &S->ReturnUserExit);
  ReadInt ("ReturnCodeDefinition", "RETURN_SAME_VERSION_CHECK", &S->ReturnSameVersionCheck);

  ReadInt ("Others", "DisableCompare", &S->DisableCompare);
  ReadInt ("Others", "DisableVerify", &S->DisableVerify);
  // These three limits are the constants that CommandLine.h also gives for -vrt and -rt, so a
  // change there moves the limits of the file too.
  ReadIntRange ("Others", "VerifyErrorRetry", &S->VerifyErrorRetry, 0, VERIFY_RETRY_MAX);
  ReadIntRange ("Others", "SMIErrorRetryDelay", &S->SMIErrorRetryDelay, 0, SMI_RETRY_DELAY_MAX);
  ReadIntRange ("Others", "SMIErrorRetry", &S->SMIErrorRetry, 1, SMI_RETRY_TIMES_MAX);
  ReadBool ("Others", "DisableSecureCapsuleFlash", &S->DisableSecureCapsuleFlash);
  ReadBool ("Others", "SkipImageSizeCheck", &S->SkipImageSizeCheck);

  // Message numbers start at 1 and use one hexadecimal digit.
  for (Index = 1; Index < INI_MESSAGE_STRING_COUNT; Index++) {
    NumberedKey (Key, sizeof (Key), "messagestring", Index, 16, 1);
    if (!GetIniString ("MessageStringTable", Key, Value)) {
      // The table has to be without gaps: if messagestring3 is missing or empty, number 4 and all
      // later ones are not read.
      break;
    }
    AsciiStrTrimChar (Value, '"');
    CopyMem (S->MessageString[Index], Value, INI_STRING_SIZE);
  }

  ReadBool ("FactoryCopy", "Restore", &S->FactoryRestore);
  ReadBool ("SecurityFlashFactoryUpdate", "UpdateNvStorage", &S->UpdateNvStorage);
  ReadBool ("SecurityFlashFactoryUpdate", "UpdateFactoryCopy", &S->UpdateFactoryCopy);
  ReadBool ("EngineeringErrorDisable", "SkipSecureBootProtectionCheck", &S->SkipSecureBootProtectionCheck);
  ReadBool ("FlatForceFlash", "Enable", &S->FlatForceFlashEnable);
  ReadBool ("SkipSecureBootProtectNV", "Enable", &S->SkipSecureBootProtectNV);
  if constexpr (!kEarlierEngineBuild) {
    ReadBool ("SecureUpdate", "viaESP", &S->ViaEsp);
    ReadBool ("AutoWakeup", "Flag", &S->AutoWakeupFlag);
    ReadInt ("AutoWakeup", "Interval", &S->AutoWakeupInterval);
    ReadBool ("OemCompleteAction", "Enable", &S->OemCompleteActionEnable);
    S->OemCompleteAction0 = GetIniHex ("OemCompleteAction", "Action0", S->OemCompleteAction0);
    S->OemCompleteAction1 = GetIniHex ("OemCompleteAction", "Action1", S->OemCompleteAction1);
    ReadInt ("PreserveDmiData", "Flag", &S->PreserveDmiFlag);
    for (Index = 0; Index < INI_PRESERVE_TYPE_COUNT; Index++) {
      NumberedKey (Key, sizeof (Key), "PreserveType", Index + 1, 10, 1);
      // 0 is an accepted entry and means no type; the merge skips it.
      ReadIntRange ("PreserveDmiData", Key, &S->PreserveType[Index], 0, 0xFF);
    }
  }
  ReadInt ("SecureFlashPlatformIniSetting", "Flag", &S->SecureFlashPlatformIniFlag);
  ReadBool ("SelectFlashRom", "Enable", &S->SelectFlashRomEnable);
  ReadBool ("SelectFlashRom", "SelectAll", &S->SelectAll);
  ReadIntRange ("SelectFlashRom", "SelectNumber", &S->SelectNumber, 0, SELECT_ROM_NUMBER_MAX);
  ReadBool ("SelectFlashRom", "AmdDualROM", &S->AmdDualROM);
}

VOID
ApplyIniSettings (
  VOID
  )
{
  // Without a kept text both the settings and the recorded number error stay as they are. A kept
  // but empty text does run the reader, which clears the error.
  if (mKeptText != NULL) {
    ReadIniSettings ();
  }
}

// Puts the settings back to their built-in values before a text is read. Neither LoadOption nor
// CheckLoadOption calls it, so the caller decides whether a load starts fresh or builds on the
// last one. A few fields are deliberately left out, as noted at their places, and so carry over
// from load to load.
VOID
SetIniDefaults (
  VOID
  )
{
  PLATFORM_INI_SETTINGS  *S;
  UINTN                  Index;

  S = &gPlatformIniSettings;
  S->EnableCommonFlash = FALSE;
  ZeroMem (S->SwitchString, sizeof (S->SwitchString));
  ZeroMem (S->ErrorMsg, sizeof (S->ErrorMsg));
  S->MultiFdFlag = 0;
  ZeroMem (S->FdFile, sizeof (S->FdFile));
  // [UI] SummarizeDisplay keeps its value.
  S->DisableAccessRightWarningMessage = FALSE;
  S->Silent                           = FALSE;
  S->DisplayID                        = TRUE;
  S->VersionInfo                      = TRUE;
  S->TamrikInfo                       = TRUE;
  S->AcFlag                           = 1;
  S->BatteryCheck                     = 0;
  S->BatteryBound                     = 20;
  // 3 hands the model check over to the BIOS control switch. The 2 in BiosVersionCheckFlag below
  // does the same for the version check.
  S->PlatformCheckFlag                = 3;
  ZeroMem (S->PlatformName, sizeof (S->PlatformName));
  S->PlatformVersionFlag              = 0;
  ZeroMem (S->Version, sizeof (S->Version));
  S->BiosVersionCheckFlag             = 2;
  S->CheckByBios                      = FALSE;
  ZeroMem (S->CheckByBiosErrorMessage, sizeof (S->CheckByBiosErrorMessage));
  S->BIOSVFEnable                     = FALSE;
  ZeroMem (S->VersionFormat, sizeof (S->VersionFormat));
  // 2 lets the Reboot default of the switch stand.
  S->FlashCompleteAction              = 2;
  S->FlashCompletePause               = FALSE;
  S->EnableFlashSecureBIOSOverride    = FALSE;
  // Has an effect only once EnableFlashSecureBIOSOverride is on; the merge then sets
  // OverrideReboot.
  S->SecureOverrideAction             = 1;
  S->ForceAll                         = FALSE;
  S->BbPei                            = FALSE;
  S->CpuMicrocode                     = FALSE;
  S->Variable                         = FALSE;
  S->Dxe                              = FALSE;
  S->Ec                               = FALSE;
  S->Password                         = FALSE;
  S->OemNvs                           = FALSE;
  S->Logo                             = FALSE;
  ZeroMem (S->AreaType, sizeof (S->AreaType));
  S->Alp                              = FALSE;
  S->UseBvdtRomMap                    = FALSE;
  S->RegionBios                       = 0;
  S->RegionGbE                        = 0;
  S->RegionMe                         = 0;
  S->RegionDesc                       = 0;
  S->RegionPlatformData               = 0;
  for (Index = 0; Index < INI_CHIPSET_REGION_COUNT; Index++) {
    // The unused marker makes the merge pass over the slot. Zero would not do, since it is an
    // accepted region value.
    S->ChipsetRegion[Index] = INI_CHIPSET_REGION_UNUSED;
  }
  // [Region] SkipRegionCheck keeps its value.
  S->DirectFlashEnable                = FALSE;
  S->EcProgressBar                    = TRUE;
  S->EcBiosOnly                       = 0;
  S->EcAction20h                      = 0;
  // Same value as in SetSwitchDefaults. The merge assigns this field without a condition, so the
  // default here is the one that takes effect after a load.
  S->EcBlockSize                      = 64;
  S->EcIgnore21h                      = 0;
  ZeroMem (S->MeFileName, sizeof (S->MeFileName));
  ZeroMem (S->MeCommand, sizeof (S->MeCommand));
  S->LogFlag                          = 0;
  ZeroMem (S->LogFileName, sizeof (S->LogFileName));
  // The size of the literal includes its terminator, and the field was cleared just before, so no
  // rest of a longer earlier name remains.
  CopyMem (S->LogFileName, INI_DEFAULT_LOG_FILE_NAME, sizeof (INI_DEFAULT_LOG_FILE_NAME));
  S->LogLevel                         = 0;
  // From here to WriteExtraDataFail the codes are not unique: three of the conditions share 4.
  S->FileNotFound                     = 3;
  S->ErrorBeforeFlash                 = 4;
  S->BatteryNotConnect                = 4;
  S->BatteryCapacityNotEnough         = 4;
  S->WriteROMFail                     = 5;
  S->WriteECFail                      = 6;
  S->WriteExtraDataFail               = 7;
  S->ReturnSuccessful                 = 0;
  // The model check and the driver load share 259, and four of the other results share 1602. A
  // script that must tell them apart needs its own values in [ReturnCodeDefinition].
  S->ReturnModelCheckFail             = 259;
  S->ReturnUserConfirmCancel          = 1602;
  S->ReturnAcNotConnect               = 1602;
  S->ReturnLoadDriverFail             = 259;
  S->ReturnNeedReboot                 = 3010;
  S->ReturnUserExit                   = 1602;
  S->ReturnSameVersionCheck           = 1602;
  S->DisableCompare                   = 0;
  S->DisableVerify                    = 0;
  // The retry values here equal those of SetSwitchDefaults, so a text without these keys leaves a
  // fresh switch with the same 3 retries, delay of 100 and 5 tries.
  S->VerifyErrorRetry                 = 3;
  S->SMIErrorRetryDelay               = 100;
  S->SMIErrorRetry                    = 5;
  S->DisableSecureCapsuleFlash        = FALSE;
  S->SkipImageSizeCheck               = FALSE;
  ZeroMem (S->MessageString, sizeof (S->MessageString));
  S->FactoryRestore                   = FALSE;
  S->UpdateNvStorage                  = FALSE;
  S->UpdateFactoryCopy                = FALSE;
  S->SkipSecureBootProtectionCheck    = FALSE;
  S->FlatForceFlashEnable             = FALSE;
  // [SkipSecureBootProtectNV] Enable keeps its value.
  S->ViaEsp                           = FALSE;
  S->AutoWakeupFlag                   = FALSE;
  S->AutoWakeupInterval               = 120;
  // [OemCompleteAction] keeps its values.
  S->PreserveDmiFlag                  = 0;
  // PreserveType1..20 keep their values.
  S->SecureFlashPlatformIniFlag       = 0;
  S->SelectFlashRomEnable             = FALSE;
  S->SelectAll                        = FALSE;
  S->SelectNumber                     = 0;
  S->AmdDualROM                       = FALSE;
}

// ---------------------------------------------------------------------------
// Loads and dump
// ---------------------------------------------------------------------------

VOID
LoadOption (
  IN OUT CHAR8  *Text,
  IN OUT UINTN  *Length
  )
{
  EFI_STATUS  Status;
  UINTN       EmptyLength;

  TraceEnter (u"LoadOption");
  EmptyLength = 0;
  // If either pointer is missing, both are replaced and the load goes on with an empty text. The
  // present settings are then still merged and dumped.
  if (Text == NULL || Length == NULL) {
    Length = &EmptyLength;
    Text   = NULL;
  }
  // Works in the caller's own buffer, so text and length come back changed.
  NormalizeIniText (Text, Length);
  LevelPrint (4, u"Allocate memory\n");
  Status = KeepIniText (Text, *Length);
  // On failure the method ends before the merge. The older kept text, the settings and the switch
  // all stay as they were.
  if (EFI_ERROR (Status)) {
    LevelPrint (4, u"<=== LoadOption (AllocatePool g_pbyIniBuffer fail: %r)\n", Status);
    return;
  }
  LevelPrint (4, u"Start to process ini\n");
  // The merge reads gPlatformIniSettings, so the key table has to be applied first.
  ApplyIniSettings ();
  MergeBiosSettingsToSwitch (&g_sFunctionalSwitch, &g_sBiosControlSwitch, &gPlatformIniSettings);
  // Must follow the merge, which in the current engine assigns Silent from [UI] and would undo it.
  if (IsHookMode ()) {
    g_sFunctionalSwitch.Silent = 1;
  }
  // The level and the file name are handed over before the log is opened, and the dump comes last
  // so that it is printed under the new log settings.
  SetLogLevel (g_sFunctionalSwitch.DebugLevel);
  SetLogFileName (g_sFunctionalSwitch.LogFileName, TRUE);
  OpenLogFile (g_sFunctionalSwitch.DebugLog);
  DumpIniSettings ();
  TraceExit (u"LoadOption");
}

// Parses a text without acting on it: no merge into the switch, no log set-up and no dump. It
// still replaces the kept text and writes gPlatformIniSettings, and it normalises the caller's
// buffer just as LoadOption does. The caller can then look at the settings and at IniNumberError.
VOID
CheckLoadOption (
  IN OUT CHAR8  *Text,
  IN OUT UINTN  *Length
  )
{
  UINTN  EmptyLength;

  EmptyLength = 0;
  if (Text == NULL || Length == NULL) {
    Length = &EmptyLength;
    Text   = NULL;
  }
  NormalizeIniText (Text, Length);
  if (EFI_ERROR (KeepIniText (Text, *Length))) {
    return;
  }
  ApplyIniSettings ();
}

// Prints the settings in effect at level 4 in the form of an ini file, defaults included, so the
// output shows more than the loaded text held. It is a hand-kept selection: [UI], [DirectFlash]
// and [SelectFlashRom], for example, are not printed, and a new key shows up only when a line for
// it is added here.
VOID
DumpIniSettings (
  VOID
  )
{
  CONST PLATFORM_INI_SETTINGS  *S;
  CHAR8                        Key[64];
  UINTN                        Index;

  S = &gPlatformIniSettings;
  LevelPrint (4, u"\r\n========== Platform.ini Settings Start ==========\r\n");

  LevelPrint (4, u"\r\n[CommonFlash]\r\n");
  LevelPrint (4, u"EnableCommonFlash=%d\r\n", (INT32)S->EnableCommonFlash);
  LevelPrint (4, u"SwitchString=%a\r\n", S->SwitchString);
  for (Index = 0; Index < INI_ERROR_MSG_COUNT; Index++) {
    if (S->ErrorMsg[Index][0] != '\0') {
      // Rebuilds the key with the same base and digit count as ReadIniSettings, so the printed
      // name is one the reader would accept. The other numbered keys below follow this too.
      NumberedKey (Key, sizeof (Key), "ErrorMsg", Index, 16, 2);
      LevelPrint (4, u"%a=%a\r\n", Key, S->ErrorMsg[Index]);
    }
  }

  LevelPrint (4, u"\r\n[MULTI_FD]\r\n");
  LevelPrint (4, u"Flag=%d\r\n", S->MultiFdFlag);
  LevelPrint (4, u";FD# support 00~99 (dec), empty string doesn't log in this file\r\n");
  for (Index = 0; Index < INI_FD_COUNT; Index++) {
    // Unset slots are left out to keep the dump short.
    if (S->FdFile[Index][0] != '\0') {
      NumberedKey (Key, sizeof (Key), "FD#", Index, 10, 2);
      LevelPrint (4, u"%a=%a\r\n", Key, S->FdFile[Index]);
    }
  }

  LevelPrint (4, u"\r\n[AC_Adapter]\r\n");
  LevelPrint (4, u"Flag=%d\r\n", S->AcFlag);
  LevelPrint (4, u"BatteryCheck=%d\r\n", S->BatteryCheck);
  LevelPrint (4, u"BatteryBound=%d\r\n", S->BatteryBound);

  LevelPrint (4, u"\r\n[Platform_Check]\r\n");
  LevelPrint (4, u"Flag=%d\r\n", S->PlatformCheckFlag);
  LevelPrint (4, u";PlatformName support 0~20, empty string doesn't log in this file\r\n");
  for (Index = 0; Index < INI_PLATFORM_NAME_COUNT; Index++) {
    if (S->PlatformName[Index][0] != '\0') {
      NumberedKey (Key, sizeof (Key), "PlatformName", Index + 1, 10, 1);
      LevelPrint (4, u"%a=%a\r\n", Key, S->PlatformName[Index]);
    }
  }

  LevelPrint (4, u"\r\n[PlatformVersion]\r\n");
  LevelPrint (4, u"Flag=%d\r\n", S->PlatformVersionFlag);
  LevelPrint (4, u";Version support 0~20, empty string doesn't log in this file\r\n");
  for (Index = 0; Index < INI_PLATFORM_NAME_COUNT; Index++) {
    if (S->Version[Index][0] != '\0') {
      NumberedKey (Key, sizeof (Key), "Version", Index + 1, 10, 1);
      LevelPrint (4, u"%a=%a\r\n", Key, S->Version[Index]);
    }
  }

  LevelPrint (4, u"\r\n[Bios_Version_Check]\r\n");
  LevelPrint (4, u"Flag=%d\r\n", S->BiosVersionCheckFlag);
  LevelPrint (4, u"CheckByBios=%d\r\n", (INT32)S->CheckByBios);
  // The quotes are added back because ReadString removed them from this value.
  LevelPrint (4, u"CheckByBiosErrorMessage=\"%a\"\r\n", S->CheckByBiosErrorMessage);

  LevelPrint (4, u"\r\n[BIOSVersionFormat]\r\n");
  LevelPrint (4, u"BIOSVFEnable=%d\r\n", (INT32)S->BIOSVFEnable);
  LevelPrint (4, u"VersionFormat=%a\r\n", S->VersionFormat);

  LevelPrint (4, u"\r\n[FlashComplete]\r\n");
  LevelPrint (4, u"Action=%d\r\n", S->FlashCompleteAction);

  LevelPrint (4, u"\r\n[FlashSecureBIOSOverride]\r\n");
  LevelPrint (4, u"EnableFlashSecureBIOSOverride=%d\r\n", (INT32)S->EnableFlashSecureBIOSOverride);
  LevelPrint (4, u"Action=%d\r\n", S->SecureOverrideAction);

  LevelPrint (4, u"\r\n[ForceFlash]\r\n");
  LevelPrint (4, u"ALL=%d\r\n", (INT32)S->ForceAll);
  LevelPrint (4, u"BB_PEI=%d\r\n", (INT32)S->BbPei);
  LevelPrint (4, u"CPU_Microcode=%d\r\n", (INT32)S->CpuMicrocode);
  LevelPrint (4, u"Variable=%d\r\n", (INT32)S->Variable);
  LevelPrint (4, u"DXE=%d\r\n", (INT32)S->Dxe);
  LevelPrint (4, u"EC=%d\r\n", (INT32)S->Ec);
  LevelPrint (4, u"Password=%d\r\n", (INT32)S->Password);
  LevelPrint (4, u"OEM_NVS=%d\r\n", (INT32)S->OemNvs);
  LevelPrint (4, u"Logo=%d\r\n", (INT32)S->Logo);
  LevelPrint (4, u";Type# support 01~FE (hex), the item of value is 0 doesn't log in this file\r\n");
  for (Index = 0; Index < INI_AREA_TYPE_COUNT; Index++) {
    // The named areas appear here a second time: with BB_PEI=1 the dump shows both that line and
    // "Type#00=1", since the two share slot 0.
    if (S->AreaType[Index]) {
      NumberedKey (Key, sizeof (Key), "Type#", Index, 16, 2);
      LevelPrint (4, u"%a=%d\r\n", Key, (INT32)S->AreaType[Index]);
    }
  }

  LevelPrint (4, u"\r\n[Region]\r\n");
  LevelPrint (4, u"BIOS=%d\r\n", S->RegionBios);
  LevelPrint (4, u"GbE=%d\r\n", S->RegionGbE);
  LevelPrint (4, u"ME=%d\r\n", S->RegionMe);
  LevelPrint (4, u"DESC=%d\r\n", S->RegionDesc);
  LevelPrint (4, u"Platform_Data=%d\r\n", S->RegionPlatformData);

  LevelPrint (4, u"\r\n[UpdateEC]\r\n");
  LevelPrint (4, u"Progress_Bar=%d\r\n", (INT32)S->EcProgressBar);
  LevelPrint (4, u"BIOS_Only=%d\r\n", S->EcBiosOnly);
  LevelPrint (4, u"Action_20h=%d\r\n", S->EcAction20h);

  LevelPrint (4, u"\r\n[Log_file]\r\n");
  LevelPrint (4, u"Flag=%d\r\n", S->LogFlag);
  LevelPrint (4, u"FileName=%a\r\n", S->LogFileName);
  LevelPrint (4, u"Level=%d\r\n", S->LogLevel);

  LevelPrint (4, u"\r\n[ReturnErrorCode]\r\n");
  LevelPrint (4, u"FileNotFound=%d\r\n", S->FileNotFound);
  LevelPrint (4, u"ErrorBeforeFlash=%d\r\n", S->ErrorBeforeFlash);
  LevelPrint (4, u"BatteryNotConnect=%d\r\n", S->BatteryNotConnect);
  LevelPrint (4, u"BatteryCapacityNotEnough=%d\r\n", S->BatteryCapacityNotEnough);
  LevelPrint (4, u"WriteROMFail=%d\r\n", S->WriteROMFail);
  LevelPrint (4, u"WriteECFail=%d\r\n", S->WriteECFail);
  LevelPrint (4, u"WriteExtraDataFail=%d\r\n", S->WriteExtraDataFail);

  LevelPrint (4, u"\r\n[ReturnCodeDefinition]\r\n");
  LevelPrint (4, u"RETURN_SUCCESSFUL=%d\r\n", S->ReturnSuccessful);
  LevelPrint (4, u"RETURN_MODEL_CHECK_FAIL=%d\r\n", S->ReturnModelCheckFail);
  LevelPrint (4, u"RETURN_USER_CONFIRM_CANCEL=%d\r\n", S->ReturnUserConfirmCancel);
  LevelPrint (4, u"RETURN_AC_NOT_CONNECT=%d\r\n", S->ReturnAcNotConnect);
  LevelPrint (4, u"RETURN_LOAD_DRIVER_FAIL=%d\r\n", S->ReturnLoadDriverFail);
  LevelPrint (4, u"RETURN_NEED_REBOOT=%d\r\n", S->ReturnNeedReboot);
  LevelPrint (4, u"RETURN_USER_EXIT=%d\r\n", S->ReturnUserExit);
  LevelPrint (4, u"RETURN_SAME_VERSION_CHECK=%d\r\n", S->ReturnSameVersionCheck);

  LevelPrint (4, u"\r\n[Others]\r\n");
  LevelPrint (4, u"DisableCompare=%d\r\n", S->DisableCompare);
  LevelPrint (4, u"DisableVerify=%d\r\n", S->DisableVerify);
  LevelPrint (4, u"VerifyErrorRetry=%d\r\n", S->VerifyErrorRetry);
  LevelPrint (4, u"SMIErrorRetryDelay=%d\r\n", S->SMIErrorRetryDelay);
  LevelPrint (4, u"SMIErrorRetry=%d\r\n", S->SMIErrorRetry);
  LevelPrint (4, u"DisableSecureCapsuleFlash=%d\r\n", (INT32)S->DisableSecureCapsuleFlash);

  LevelPrint (4, u"\r\n[FactoryCopy]\r\n");
  LevelPrint (4, u"Restore=%d\r\n", (INT32)S->FactoryRestore);

  // This section and [EngineeringErrorDisable] are printed only when one of their options is on,
  // so a missing header means that everything in it is off.
  if (S->UpdateNvStorage || S->UpdateFactoryCopy) {
    LevelPrint (4, u"\r\n[SecurityFlashFactoryUpdate]\r\n");
    if (S->UpdateNvStorage) {
      LevelPrint (4, u"UpdateNvStorage=%d\r\n", (INT32)S->UpdateNvStorage);
    }
    if (S->UpdateFactoryCopy) {
      LevelPrint (4, u"UpdateFactoryCopy=%d\r\n", (INT32)S->UpdateFactoryCopy);
    }
  }
  if (S->SkipSecureBootProtectionCheck) {
    LevelPrint (4, u"\r\n[EngineeringErrorDisable]\r\n");
    LevelPrint (4, u"SkipSecureBootProtectionCheck=%d\r\n", (INT32)S->SkipSecureBootProtectionCheck);
  }

  LevelPrint (4, u"\r\n[SecureUpdate]\r\n");
  LevelPrint (4, u"viaESP=%d\r\n", (INT32)S->ViaEsp);

  // The interval is of interest only while the wake-up is enabled; otherwise the whole section is
  // left out.
  if (S->AutoWakeupFlag) {
    LevelPrint (4, u"\r\n[AutoWakeup]\r\n");
    LevelPrint (4, u"Flag=%d\r\n", (INT32)S->AutoWakeupFlag);
    LevelPrint (4, u"Interval=%d\r\n", S->AutoWakeupInterval);
  }
  LevelPrint (4, u"\r\n=========== Platform.ini Settings End ===========\r\n");
}
