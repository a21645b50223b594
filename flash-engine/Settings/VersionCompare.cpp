/** @file
  Model and version comparison and the engine's small string helpers.
**/
#include "VersionCompare.h"
#include "PlatformIni.h"
#include "SettingsExternal.h"
#include "SettingsInternal.h"

//
// Continuation positions of the two tokenisers of this file. They are kept
// apart from the command-line tokeniser and from the helpers' tokeniser.
//
STATIC CHAR8   *mAsciiTokenCursor   = NULL;
// This cursor is separate from the ASCII one, so an ASCII walk and a wide walk may overlap, but
// two walks of the same width may not.
STATIC CHAR16  *mUnicodeTokenCursor = NULL;

#define VERSION_CONDITION_TYPE    4
#define VERSION_CONDITION_FORMAT  1

// Changes only A to Z, in place; every other byte, including those above 0x7F, stays as it is.
VOID
AsciiStrLower (
  IN OUT CHAR8  *Text
  )
{
  if (Text == NULL) {
    return;
  }
  for (; *Text != '\0'; Text++) {
    if (*Text >= 'A' && *Text <= 'Z') {
      *Text = (CHAR8)(*Text - 'A' + 'a');
    }
  }
}

VOID
StrLower (
  IN OUT CHAR16  *Text
  )
{
  if (Text == NULL) {
    return;
  }
  for (; *Text != 0; Text++) {
    if (*Text >= u'A' && *Text <= u'Z') {
      *Text = (CHAR16)(*Text - u'A' + u'a');
    }
  }
}

template <typename CharT>
STATIC BOOLEAN
IsDelimiter (
  IN CharT        Char,
  IN CONST CharT  *Delimiters
  )
{
  for (; *Delimiters != 0; Delimiters++) {
    if (*Delimiters == Char) {
      return TRUE;
    }
  }
  return FALSE;
}

// Shared body of both tokenisers. It ends each token by writing a terminator over the delimiter in
// the caller's own buffer, so the text must be writable and must outlive the walk. A non-NULL Text
// starts a new walk and drops the position of an unfinished one.
template <typename CharT>
STATIC CharT *
NextToken (
  IN     CharT        *Text,
  IN     CONST CharT  *Delimiters,
  IN OUT CharT        **Cursor
  )
{
  CharT  *Start;

  if (Text != NULL) {
    *Cursor = Text;
  }
  if (*Cursor == NULL || Delimiters == NULL) {
    return NULL;
  }
  Start = *Cursor;
  // Skips a whole run of delimiters, so empty tokens are not reported: "1..2" split at "." gives
  // "1" and "2".
  while (*Start != 0 && IsDelimiter (*Start, Delimiters)) {
    Start++;
  }
  if (*Start == 0) {
    *Cursor = NULL;
    return NULL;
  }
  CharT  *End = Start;
  while (*End != 0 && !IsDelimiter (*End, Delimiters)) {
    End++;
  }
  // A token that reaches the end of the text clears the cursor; stepping to End + 1 here would put
  // it beyond the terminator. The next call with NULL then returns NULL.
  if (*End == 0) {
    *Cursor = NULL;
  } else {
    *End    = 0;
    *Cursor = End + 1;
  }
  return Start;
}

CHAR8 *
AsciiNextToken (
  IN CHAR8        *Text OPTIONAL,
  IN CONST CHAR8  *Delimiters
  )
{
  return NextToken<CHAR8> (Text, Delimiters, &mAsciiTokenCursor);
}

CHAR16 *
StrNextToken (
  IN CHAR16        *Text OPTIONAL,
  IN CONST CHAR16  *Delimiters
  )
{
  return NextToken<CHAR16> (Text, Delimiters, &mUnicodeTokenCursor);
}

template <typename CharT>
STATIC VOID
TrimChar (
  IN OUT CharT  *Text,
  IN     CharT  Char
  )
{
  UINTN  Length;
  UINTN  Lead;
  UINTN  Index;

  if (Text == NULL || Char == 0) {
    return;
  }
  Length = 0;
  while (Text[Length] != 0) {
    Length++;
  }
  // The tail is cut first. Text made up wholly of Char shrinks to length 0 here, and the leading
  // scan then has nothing to do.
  while (Length > 0 && Text[Length - 1] == Char) {
    Length--;
  }
  Text[Length] = 0;
  Lead = 0;
  while (Lead < Length && Text[Lead] == Char) {
    Lead++;
  }
  if (Lead > 0) {
    // Index runs up to and including Length so that the terminator moves along with the text.
    for (Index = Lead; Index <= Length; Index++) {
      Text[Index - Lead] = Text[Index];
    }
  }
}

VOID
AsciiStrTrimChar (
  IN OUT CHAR8  *Text,
  IN     CHAR8  Char
  )
{
  TrimChar<CHAR8> (Text, Char);
}

VOID
StrTrimChar (
  IN OUT CHAR16  *Text,
  IN     CHAR16  Char
  )
{
  TrimChar<CHAR16> (Text, Char);
}

// Reads Text as bare hex digits and lowercases it in place on the way. One character that is not a
// hex digit makes the whole result 0, so "1F" gives 0x1F but "0x1F" gives 0. Beyond eight digits
// the upper ones are shifted out: "123456789" gives 0x23456789. Empty text also gives 0.
VOID
StrHexDigitsToUint32 (
  IN OUT CHAR16  *Text,
  OUT    UINT32  *Value
  )
{
  UINT32  Result;

  if (Value == NULL) {
    return;
  }
  *Value = 0;
  if (Text == NULL) {
    return;
  }
  StrLower (Text);
  Result = 0;
  for (; *Text != 0; Text++) {
    if (*Text >= u'0' && *Text <= u'9') {
      Result = (Result << 4) | (UINT32)(*Text - u'0');
    } else if (*Text >= u'a' && *Text <= u'f') {
      Result = (Result << 4) | (UINT32)(*Text - u'a' + 10);
    } else {
      return;
    }
  }
  *Value = Result;
}

// With a single model the two names must match exactly, case included, and Index keeps its
// EFI_LOAD_ERROR preset. With MultiModelName the running model is looked up in the ini's platform
// names instead, and NewModel is only checked for NULL.
EFI_STATUS
PlatformCmp (
  IN  CONST FUNCTIONAL_SWITCH  *Switch,
  IN  CONST CHAR8              *NewModel,
  IN  CONST CHAR8              *RunningModel,
  OUT INTN                     *Index
  )
{
  EFI_STATUS  Status;
  UINTN       Slot;

  if (Index != NULL) {
    *Index = (INTN)EFI_LOAD_ERROR;
  }
  TraceEnter (u"PlatformCmp");
  if (Switch == NULL || NewModel == NULL || RunningModel == NULL) {
    TraceExit (u"PlatformCmp (Invalid parameter)");
    return EFI_UNSUPPORTED;
  }

  if (!Switch->MultiModelName) {
    Status = (SettingsAsciiCompare (RunningModel, NewModel) == 0) ? EFI_SUCCESS : EFI_UNSUPPORTED;
    SettingsTraceExitStatus (u"PlatformCmp", Status);
    return Status;
  }

  // This status stands when no slot matches. Index is rewritten for each non-empty slot tried, so
  // it names the matching slot only together with EFI_SUCCESS.
  Status = EFI_BAD_BUFFER_SIZE;
  for (Slot = 0; Slot < INI_PLATFORM_NAME_COUNT; Slot++) {
    CONST CHAR8  *Entry = gPlatformIniSettings.PlatformName[Slot];
    if (Entry[0] == '\0') {
      continue;
    }
    if (Index != NULL) {
      *Index = (INTN)Slot;
    }
    if (SettingsAsciiCompare (Entry, RunningModel) == 0) {
      Status = EFI_SUCCESS;
      break;
    }
  }
  TraceExit (u"PlatformCmp");
  return Status;
}

// Returns 0 for equal versions when AllowSameVersionUpdate is set, a positive number when the new
// one sorts higher, and otherwise an EFI error code cast to INTN. Callers must tell these codes
// apart, since an older version (EFI_LOAD_ERROR) and an equal one that is not allowed
// (EFI_WRITE_PROTECTED) both arrive that way.
INTN
VersionCmp (
  IN CONST FUNCTIONAL_SWITCH  *Switch,
  IN CONST CHAR8              *NewVersion,
  IN CONST CHAR8              *RunningVersion
  )
{
  INTN   Result;
  UINT8  Verdict;
  UINTN  Length;

  TraceEnter (u"VersionCmp");
  if (Switch == NULL || NewVersion == NULL || RunningVersion == NULL) {
    return (INTN)EFI_NOT_FOUND;
  }

  if (Switch->VersionCheckByBios) {
    Verdict = 0;
    // Counting stops at MAX_UINT16, so the cast to UINT16 in the call below cannot wrap.
    Length  = SettingsAsciiLength (NewVersion, MAX_UINT16);
    if (!SMI_CheckCondData (VERSION_CONDITION_TYPE, VERSION_CONDITION_FORMAT, (UINT16)Length, NewVersion, &Verdict)) {
      return (INTN)EFI_NO_MEDIA;
    }
    // The BIOS can only refuse here. A verdict of 0 still leaves the engine's own comparison below
    // to be passed.
    if (Verdict != 0) {
      return (INTN)EFI_MEDIA_CHANGED;
    }
  }

  if (NewVersion[0] == '\0' || SettingsAsciiCompare (RunningVersion, "N/A") == 0) {
    return (INTN)EFI_NOT_FOUND;
  }

  if (Switch->EnableVersionFormat) {
    Result = BiosVerFmtCmp (gPlatformIniSettings.VersionFormat, NewVersion, RunningVersion);
  } else {
    Result = BiosVerCmp (NewVersion, RunningVersion);
  }

  if (Result == 0 && !Switch->AllowSameVersionUpdate) {
    Result = (INTN)EFI_WRITE_PROTECTED;
  }
  TraceExit (u"VersionCmp");
  return Result;
}

//
// Builds the right-aligned form of Version: every '.'-separated segment in a
// field of Width characters, spaces on its left. FALSE when it does not fit.
//
STATIC BOOLEAN
BuildPaddedVersion (
  IN  CONST CHAR8  *Version,
  IN  UINTN        Width,
  OUT CHAR8        *Padded
  )
{
  CHAR8  Work[VERSION_TEXT_MAX + 1];
  CHAR8  *Segment;
  UINTN  Used;
  UINTN  Length;
  UINTN  Index;

  // The tokeniser writes into its text, so the split runs on a copy and Version stays intact.
  if (!SettingsAsciiCopy (Work, sizeof (Work), Version)) {
    return FALSE;
  }
  Used = 0;
  for (Segment = AsciiNextToken (Work, "."); Segment != NULL; Segment = AsciiNextToken (NULL, ".")) {
    Length = SettingsAsciiLength (Segment, VERSION_TEXT_MAX);
    // Tests the whole field before writing it, which also keeps the last byte of Padded for the
    // terminator. Four fields of 64 would need 256 characters and are refused.
    if (Used + Width > VERSION_TEXT_MAX) {
      return FALSE;
    }
    // The subtraction is unsigned, so Width must not be smaller than any segment. BiosVerCmp
    // ensures this by passing the longest segment of both versions.
    for (Index = 0; Index < Width - Length; Index++) {
      Padded[Used++] = ' ';
    }
    for (Index = 0; Index < Length; Index++) {
      Padded[Used++] = Segment[Index];
    }
  }
  Padded[Used] = '\0';
  return TRUE;
}

STATIC UINTN
LongestSegment (
  IN CONST CHAR8  *Version
  )
{
  CHAR8  Work[VERSION_TEXT_MAX + 1];
  CHAR8  *Segment;
  UINTN  Longest;
  UINTN  Length;

  Longest = 0;
  if (!SettingsAsciiCopy (Work, sizeof (Work), Version)) {
    return 0;
  }
  for (Segment = AsciiNextToken (Work, "."); Segment != NULL; Segment = AsciiNextToken (NULL, ".")) {
    Length = SettingsAsciiLength (Segment, VERSION_TEXT_MAX);
    if (Length > Longest) {
      Longest = Length;
    }
  }
  return Longest;
}

// Pads the segments of both versions to one common width and compares the results as text, so
// numbers of different lengths sort by value. For "1.9" and "1.10" the width is 2, giving " 1 9"
// and " 110"; at the third character the space sorts below '1', so 1.9 is the older one. The
// comparison is case-sensitive.
INTN
BiosVerCmp (
  IN CONST CHAR8  *NewVersion,
  IN CONST CHAR8  *RunningVersion
  )
{
  CHAR8  NewPadded[VERSION_TEXT_MAX + 1];
  CHAR8  RunningPadded[VERSION_TEXT_MAX + 1];
  UINTN  Width;
  UINTN  Other;
  INTN   Result;

  TraceEnter (u"BiosVerCmp");
  // Counting up to one character past the limit tells a text of exactly 255 characters from a
  // longer one without scanning the rest.
  if (NewVersion == NULL || RunningVersion == NULL ||
      SettingsAsciiLength (NewVersion, VERSION_TEXT_MAX + 1) > VERSION_TEXT_MAX ||
      SettingsAsciiLength (RunningVersion, VERSION_TEXT_MAX + 1) > VERSION_TEXT_MAX) {
    TraceExit (u"BiosVerCmp (Version too long)");
    return (INTN)EFI_VOLUME_CORRUPTED;
  }

  Width = LongestSegment (NewVersion);
  Other = LongestSegment (RunningVersion);
  if (Other > Width) {
    Width = Other;
  }

  // A version within the length limit can still outgrow the buffer once padded, as one long
  // segment widens every other.
  if (!BuildPaddedVersion (NewVersion, Width, NewPadded) ||
      !BuildPaddedVersion (RunningVersion, Width, RunningPadded)) {
    TraceExit (u"BiosVerCmp (Version too long)");
    return (INTN)EFI_VOLUME_CORRUPTED;
  }

  Result = SettingsAsciiCompare (NewPadded, RunningPadded);
  if (Result < 0) {
    Result = (INTN)EFI_LOAD_ERROR;
  }
  TraceExit (u"BiosVerCmp");
  return Result;
}

// Compares two versions position by position under a mask. Leading 'D's of Format are dropped and
// both versions are cut from the left to the length that remains: with "DDNN.NN" the mask is
// "NN.NN", and "AB01.02" is compared as "01.02".
INTN
BiosVerFmtCmp (
  IN CONST CHAR8  *Format,
  IN CONST CHAR8  *NewVersion,
  IN CONST CHAR8  *RunningVersion
  )
{
  CHAR8        NewWork[VERSION_TEXT_MAX + 1];
  CHAR8        RunningWork[VERSION_TEXT_MAX + 1];
  CONST CHAR8  *Mask;
  UINTN        FormatLength;
  UINTN        NewLength;
  UINTN        RunningLength;
  UINTN        MaskLength;
  UINTN        Index;
  INTN         Result;

  TraceEnter (u"BiosVerFmtCmp");
  if (Format == NULL || NewVersion == NULL || RunningVersion == NULL) {
    return (INTN)EFI_VOLUME_CORRUPTED;
  }
  FormatLength  = SettingsAsciiLength (Format, VERSION_TEXT_MAX + 1);
  NewLength     = SettingsAsciiLength (NewVersion, VERSION_TEXT_MAX + 1);
  RunningLength = SettingsAsciiLength (RunningVersion, VERSION_TEXT_MAX + 1);
  if (FormatLength > VERSION_TEXT_MAX || FormatLength < RunningLength || FormatLength < NewLength) {
    return (INTN)EFI_VOLUME_CORRUPTED;
  }

  Mask = Format;
  while (*Mask == 'D') {
    Mask++;
  }
  MaskLength = FormatLength - (UINTN)(Mask - Format);

  // The zero fill terminates both copies, as at most 255 of the 256 bytes are written.
  SettingsZero (NewWork, sizeof (NewWork));
  SettingsZero (RunningWork, sizeof (RunningWork));
  if (NewLength > MaskLength) {
    NewVersion += NewLength - MaskLength;
    NewLength   = MaskLength;
  }
  if (RunningLength > MaskLength) {
    RunningVersion += RunningLength - MaskLength;
    RunningLength   = MaskLength;
  }
  for (Index = 0; Index < NewLength; Index++) {
    NewWork[Index] = NewVersion[Index];
  }
  for (Index = 0; Index < RunningLength; Index++) {
    RunningWork[Index] = RunningVersion[Index];
  }

  for (Index = 0; Index < MaskLength; Index++) {
    CHAR8  Char = Mask[Index];
    // Every mask position other than 'D' must exist in both versions; a shorter version is an
    // error, not an older one.
    if ((Index >= NewLength || Index >= RunningLength) && Char != 'D') {
      return (INTN)EFI_VOLUME_CORRUPTED;
    }
    switch (Char) {
      case '.':
      case 'D':
      case 'X':
        // Writing the same character to both sides keeps this position from deciding the result.
        // 'N' compares the characters as they are, and 'T' compares them without regard to case.
        NewWork[Index]     = '.';
        RunningWork[Index] = '.';
        break;
      case 'N':
        break;
      case 'T':
        if (NewWork[Index] >= 'A' && NewWork[Index] <= 'Z') {
          NewWork[Index] = (CHAR8)(NewWork[Index] - 'A' + 'a');
        }
        if (RunningWork[Index] >= 'A' && RunningWork[Index] <= 'Z') {
          RunningWork[Index] = (CHAR8)(RunningWork[Index] - 'A' + 'a');
        }
        break;
      default:
        return (INTN)EFI_OUT_OF_RESOURCES;
    }
  }

  Result = SettingsAsciiCompare (NewWork, RunningWork);
  if (Result < 0) {
    Result = (INTN)EFI_LOAD_ERROR;
  }
  TraceExit (u"BiosVerFmtCmp");
  return Result;
}

VOID
SettingsTraceExitStatus (
  IN CONST CHAR16  *Name,
  IN EFI_STATUS    Status
  )
{
  CHAR16  Text[96];

  // UnicodeSPrint takes the buffer size in bytes and cuts longer text. The cast keeps the low 32
  // bits, so on a 64-bit build the error bit is lost and EFI_UNSUPPORTED prints as 3.
  UnicodeSPrint (Text, sizeof (Text), u"%s (%d)", Name, (INT32)Status);
  TraceExit (Text);
}
