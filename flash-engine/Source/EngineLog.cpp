/** @file
  The engine's log file, function traces, console printers, vendor id and
  the power-status decision with its warning boxes.
**/
#include <Uefi.h>
#include <Protocol/SimpleFileSystem.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PrintLib.h>
#include <Library/IoLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "FlashEngine.h"
#include "FunctionalSwitch.h"
#include "EngineHelpers.h"
#include "EngineInterfaces.h"
#include "EngineLog.h"

// ---------------------------------------------------------------------------
// Log
// ---------------------------------------------------------------------------

STATIC BOOLEAN            mLogRequested = FALSE;
// TRUE only once a file is open and positioned at its end. Output also needs mLogRequested, so
// OpenLogFile (FALSE) mutes the log while the file stays open.
STATIC BOOLEAN            mLogActive    = FALSE;
// Messages pass when their level is not above this value; at 0 only level 0 text is written.
STATIC UINTN              mLogLevel     = 0;
STATIC CHAR16             mLogPath[ENGINE_LOG_PATH_LENGTH];
STATIC EFI_FILE_PROTOCOL  *mLogFile     = NULL;

// A level above the maximum is refused and the previous one stays in force.
BOOLEAN
SetLogLevel (
  IN UINTN  Level
  )
{
  if (Level > ENGINE_LOG_LEVEL_MAX) {
    return FALSE;
  }
  mLogLevel = Level;
  return TRUE;
}

UINTN
GetLogLevel (
  VOID
  )
{
  return mLogLevel;
}

// The path is built in a local buffer and stored only at the end, so a failure keeps the old one.
// No separator is added between directory and name, so gEngineCurrentDirectory has to end with
// one. A file already open is not affected until the next OpenLogFile.
VOID
SetLogFileName (
  IN CONST CHAR16  *Name,
  IN BOOLEAN       InsertDriver
  )
{
  CHAR16  Path[ENGINE_LOG_PATH_LENGTH];
  CHAR16  Tail[ENGINE_LOG_PATH_LENGTH];
  UINTN   Base;
  UINTN   Dot;
  UINTN   Index;

  if (IsStrEmpty (Name)) {
    return;
  }
  if (!StrCopyBounded (Path, ARRAY_SIZE (Path), gEngineCurrentDirectory)) {
    return;
  }
  Base = StrLen (Path);
  if (!StrAppendBounded (Path, ARRAY_SIZE (Path), Name)) {
    PrintError (u"Error: log file name %s is too long\r\n", Name);
    return;
  }
  if (InsertDriver) {
    //
    // The last '.' of the name that is not its first character.
    //
    Dot = 0;
    // Starting one past the first character means ".log" has no usable dot and stays unchanged,
    // while "a.b.log" is split before ".log".
    for (Index = Base + 1; Path[Index] != 0; Index++) {
      if (Path[Index] == '.') {
        Dot = Index;
      }
    }
    if (Dot != 0) {
      // The extension must be saved before the path is cut at the dot: "flash.log" becomes "flash"
      // plus "Driver" plus ".log", giving "flashDriver.log".
      if (!StrCopyBounded (Tail, ARRAY_SIZE (Tail), Path + Dot)) {
        return;
      }
      Path[Dot] = 0;
      if (!StrAppendBounded (Path, ARRAY_SIZE (Path), u"Driver") || !StrAppendBounded (Path, ARRAY_SIZE (Path), Tail)) {
        PrintError (u"Error: log file name %s is too long\r\n", Name);
        return;
      }
    }
  }
  StrCopyBounded (mLogPath, ARRAY_SIZE (mLogPath), Path);
}

CONST CHAR16 *
GetLogFilePath (
  VOID
  )
{
  return mLogPath;
}

VOID
CloseLogFile (
  VOID
  )
{
  if (mLogFile != NULL) {
    mLogFile->Flush (mLogFile);
    mLogFile->Close (mLogFile);
    mLogFile = NULL;
  }
  mLogActive = FALSE;
}

BOOLEAN
OpenLogFile (
  IN BOOLEAN  Enable
  )
{
  EFI_FILE_PROTOCOL  *Root;
  EFI_FILE_PROTOCOL  *File;
  UINT64             Size;
  EFI_STATUS         Status;

  mLogRequested = Enable;
  if (!Enable) {
    return TRUE;
  }
  // Closing first means a failed reopen leaves logging off rather than continuing in the old file.
  CloseLogFile ();
  if (IsStrEmpty (mLogPath)) {
    return FALSE;
  }
  Root = GetToolRoot ();
  if (Root == NULL) {
    return FALSE;
  }
  File   = NULL;
  // UEFI accepts the create flag only together with read and write; an existing file is opened
  // with its contents kept.
  Status = Root->Open (Root, &File, mLogPath, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  if (EFI_ERROR (Status)) {
    return FALSE;
  }
  //
  // The log is appended to.
  //
  Size   = 0;
  // In the UEFI file protocol this value means end of file. The real offset is then read back and
  // set explicitly.
  Status = File->SetPosition (File, MAX_UINT64);
  if (!EFI_ERROR (Status)) {
    Status = File->GetPosition (File, &Size);
  }
  if (!EFI_ERROR (Status)) {
    Status = File->SetPosition (File, Size);
  }
  if (EFI_ERROR (Status)) {
    // The handle is not yet in mLogFile, so CloseLogFile could not release it later.
    File->Close (File);
    return FALSE;
  }
  mLogFile   = File;
  mLogActive = TRUE;
  return TRUE;
}

BOOLEAN
IsLogActive (
  VOID
  )
{
  return mLogActive;
}

//
// Writes one formatted line: narrowed to 8-bit text in runs of at most
// 255 characters, so a long line is written whole, then flushed.
//
STATIC
VOID
WriteLogLine (
  IN CONST CHAR16  *Line
  )
{
  CHAR8  Narrow[ENGINE_COPY_MAX_CHARS + 1];
  UINTN  Count;
  UINTN  Written;

  if (mLogFile == NULL) {
    return;
  }
  while (*Line != 0) {
    Count = UnicodeToAsciiCopy (Line, Narrow);
    // Without this exit a conversion that consumes nothing would loop forever.
    if (Count == 0) {
      break;
    }
    // Write uses its size argument for output too, so a copy is passed and Count stays valid for
    // advancing Line.
    Written = Count;
    if (EFI_ERROR (mLogFile->Write (mLogFile, &Written, Narrow))) {
      break;
    }
    Line += Count;
  }
  // Flushing after each line keeps the text on disk if the machine resets in the middle of a
  // flash.
  mLogFile->Flush (mLogFile);
}

// Text beyond ENGINE_PRINT_MAX_CHARS is cut. Nothing on this path may call TraceEnter or
// TraceExit, since both log through here and would recurse.
VOID
LevelVPrint (
  IN UINTN         Level,
  IN CONST CHAR16  *Format,
  IN VA_LIST       Marker
  )
{
  CHAR16  Line[ENGINE_PRINT_MAX_CHARS + 1];

  if (!mLogActive || (Level > mLogLevel) || (Format == NULL)) {
    return;
  }
  // The size is in bytes, not characters, as PrintLib expects for the Unicode functions.
  UnicodeVSPrint (Line, sizeof (Line), Format, Marker);
  if (mLogRequested && (mLogFile != NULL)) {
    WriteLogLine (Line);
  }
}

VOID
EFIAPI
LevelPrint (
  IN UINTN         Level,
  IN CONST CHAR16  *Format,
  ...
  )
{
  VA_LIST  Marker;

  VA_START (Marker, Format);
  LevelVPrint (Level, Format, Marker);
  VA_END (Marker);
}

// Writes a prefix with no line break, such as "[14:07:09] ", for the caller to continue. If the
// clock cannot be read, the stamp is silently left out.
VOID
PrintTimeStamp (
  IN UINTN    Level,
  IN BOOLEAN  Date,
  IN BOOLEAN  Time
  )
{
  EFI_TIME  Now;

  if (!mLogActive || (Level > mLogLevel) || (!Date && !Time)) {
    return;
  }
  ZeroMem (&Now, sizeof (Now));
  if ((gRT == NULL) || EFI_ERROR (gRT->GetTime (&Now, NULL))) {
    return;
  }
  if (Date && Time) {
    LevelPrint (Level, u"[%04d/%02d/%02d %02d:%02d:%02d] ", Now.Year, Now.Month, Now.Day, Now.Hour, Now.Minute, Now.Second);
  } else if (Date) {
    LevelPrint (Level, u"[%04d/%02d/%02d] ", Now.Year, Now.Month, Now.Day);
  } else {
    LevelPrint (Level, u"[%02d:%02d:%02d] ", Now.Hour, Now.Minute, Now.Second);
  }
}

// ---------------------------------------------------------------------------
// Trace
// ---------------------------------------------------------------------------

VOID
TraceEnter (
  IN CONST CHAR16  *Name
  )
{
  // Three writes build one log line, for example "===> FreeResource [14:07:09] ". The console copy
  // depends on DebugMode alone, not on the log level.
  LevelPrint (2, u"===> %s ", Name);
  PrintTimeStamp (2, FALSE, TRUE);
  LevelPrint (2, u"\n");
  if (g_sFunctionalSwitch.DebugMode) {
    PrintDebug (u"===> %s\r\n", Name);
  }
}

VOID
TraceExit (
  IN CONST CHAR16  *Name
  )
{
  LevelPrint (2, u"<=== %s\n", Name);
  if (g_sFunctionalSwitch.DebugMode) {
    PrintDebug (u"<=== %s\r\n", Name);
  }
}

// ---------------------------------------------------------------------------
// Console
// ---------------------------------------------------------------------------

#define SERIAL_PORT_BASE       0x3F8
#define SERIAL_LINE_STATUS     (SERIAL_PORT_BASE + 5)
#define SERIAL_THR_EMPTY       BIT5
#define SERIAL_POLL_LIMIT      100000

// Sends exactly Length bytes without looking for a terminator. The port is used as it is already
// configured; no line settings are made here.
VOID
SerialWriteText (
  IN CONST CHAR8  *Text,
  IN UINTN        Length
  )
{
  UINTN  Index;
  UINTN  Poll;

  if (Text == NULL) {
    return;
  }
  for (Index = 0; Index < Length; Index++) {
    //
    // A transmitter that never empties must not hang the engine.
    //
    for (Poll = 0; Poll < SERIAL_POLL_LIMIT; Poll++) {
      if ((IoRead8 (SERIAL_LINE_STATUS) & SERIAL_THR_EMPTY) != 0) {
        break;
      }
    }
    // The first timeout drops the rest of the text, so a missing port costs one full poll per call
    // instead of one per character.
    if (Poll == SERIAL_POLL_LIMIT) {
      return;
    }
    IoWrite8 (SERIAL_PORT_BASE, (UINT8)Text[Index]);
  }
}

STATIC
VOID
ScreenWrite (
  IN CHAR16  *Text
  )
{
  if ((gST != NULL) && (gST->ConOut != NULL)) {
    gST->ConOut->OutputString (gST->ConOut, Text);
  }
}

//
// Screen, or the serial port as 8-bit text in summarize-display mode.
//
STATIC
VOID
ConsoleWrite (
  IN CHAR16  *Text
  )
{
  CHAR8  Narrow[ENGINE_COPY_MAX_CHARS + 1];
  UINTN  Count;

  // In summarize mode the text goes to the serial port instead of the screen, never to both.
  if (!g_sFunctionalSwitch.SummarizeDisplay) {
    ScreenWrite (Text);
    return;
  }
  while (*Text != 0) {
    Count = UnicodeToAsciiCopy (Text, Narrow);
    if (Count == 0) {
      break;
    }
    SerialWriteText (Narrow, Count);
    Text += Count;
  }
}

STATIC
VOID
ConsoleVPrint (
  IN CONST CHAR16  *Format,
  IN VA_LIST       Marker
  )
{
  CHAR16  Line[ENGINE_PRINT_MAX_CHARS + 1];

  UnicodeVSPrint (Line, sizeof (Line), Format, Marker);
  ConsoleWrite (Line);
}

VOID
EFIAPI
PrintMessage (
  IN CONST CHAR16  *Format,
  ...
  )
{
  VA_LIST  Marker;

  // Hook mode and Silent both mute ordinary messages; the format is not even expanded.
  if (IsHookMode () || g_sFunctionalSwitch.Silent || (Format == NULL)) {
    return;
  }
  VA_START (Marker, Format);
  ConsoleVPrint (Format, Marker);
  VA_END (Marker);
}

VOID
EFIAPI
PrintError (
  IN CONST CHAR16  *Format,
  ...
  )
{
  VA_LIST  Marker;

  // Silent is not tested here, so errors still appear in a silent run; only hook mode hides them.
  if (IsHookMode () || (Format == NULL)) {
    return;
  }
  VA_START (Marker, Format);
  ConsoleVPrint (Format, Marker);
  VA_END (Marker);
}

VOID
EFIAPI
PrintDebug (
  IN CONST CHAR16  *Format,
  ...
  )
{
  VA_LIST  Marker;

  if (!g_sFunctionalSwitch.DebugMode || IsHookMode () || (Format == NULL)) {
    return;
  }
  VA_START (Marker, Format);
  ConsoleVPrint (Format, Marker);
  VA_END (Marker);
}

// Goes straight to the screen: neither hook mode, Silent nor the serial redirection of summarize
// mode applies.
VOID
EFIAPI
ConsolePrint (
  IN CONST CHAR16  *Format,
  ...
  )
{
  CHAR16   Line[ENGINE_PRINT_MAX_CHARS + 1];
  VA_LIST  Marker;

  if (Format == NULL) {
    return;
  }
  VA_START (Marker, Format);
  UnicodeVSPrint (Line, sizeof (Line), Format, Marker);
  VA_END (Marker);
  ScreenWrite (Line);
}

// ---------------------------------------------------------------------------
// Vendor id
// ---------------------------------------------------------------------------

STATIC UINT16  mVendorId = ENGINE_VENDOR_ID_DEFAULT;

// The id steers the extended query in InitialPlatformInfo and both the checks and the box style in
// CheckPowerStatus.
VOID
SetVendorId (
  IN UINT16  VendorId
  )
{
  mVendorId = VendorId;
}

UINT16
GetVendorId (
  VOID
  )
{
  return mVendorId;
}

BOOLEAN
IsVendorId (
  IN UINT16  Id
  )
{
  return (BOOLEAN)(Id == mVendorId);
}

// ---------------------------------------------------------------------------
// Power status and its boxes
// ---------------------------------------------------------------------------

#define BOX_WIDTH        80
// The 80 columns less "# " on the left and " #" on the right.
#define BOX_TEXT_WIDTH   76
// A UEFI text attribute has the foreground in the low four bits and the background above them, so
// this is white on red.
#define ATTRIBUTE_BOX    0x4F
#define ATTRIBUTE_NORMAL 0x0F

// Separate bits, so that a missing AC supply and a battery problem can be combined in one switch
// value.
#define POWER_ERROR_NO_AC    BIT0
#define POWER_ERROR_NO_BAT   BIT1
#define POWER_ERROR_BAT_LOW  BIT2

STATIC
VOID
SetConsoleAttribute (
  IN UINTN  Attribute
  )
{
  if ((gST != NULL) && (gST->ConOut != NULL)) {
    gST->ConOut->SetAttribute (gST->ConOut, Attribute);
  }
}

// Box rows are printed without line breaks, so each must fill exactly 80 columns for the next to
// begin on a new row.
STATIC CONST CHAR16  mBoxBorder[]    = u"#==============================================================================#";
STATIC CONST CHAR16  mBoxEmptyLine[] = u"#                                                                              #";
STATIC CONST CHAR16  mBoxBlankLine[] = u"                                                                                ";

// Leaves the box colours switched on; each call must be matched by EndBox, which restores the
// normal attribute.
STATIC
VOID
BeginBox (
  IN CONST CHAR16  *TopLine
  )
{
  SetConsoleAttribute (ATTRIBUTE_BOX);
  PrintMessage (u"%s", mBoxBlankLine);
  PrintMessage (u"%s", TopLine);
}

STATIC
VOID
EndBox (
  VOID
  )
{
  PrintMessage (u"%s", mBoxBorder);
  SetConsoleAttribute (ATTRIBUTE_NORMAL);
  PrintMessage (u"\r\n");
}

//
// Prints Text framed: 76 characters per line between "# " and " #".
//
STATIC
VOID
PrintFramedText (
  IN CONST CHAR8  *Text
  )
{
  CHAR8  Chunk[BOX_TEXT_WIDTH + 1];
  CHAR8  Padding[BOX_TEXT_WIDTH + 1];
  UINTN  Remaining;
  UINTN  Index;

  if (Text == NULL) {
    return;
  }
  Remaining = 0;
  // The length is capped in case no terminator is found within a message slot.
  while ((Remaining < POWER_MESSAGE_LENGTH - 1) && (Text[Remaining] != '\0')) {
    Remaining++;
  }
  // Because the test is "greater than", exactly 76 characters fall through to the last print with
  // no padding. A text of 100 prints 76, then 24 followed by 52 spaces.
  while (Remaining > BOX_TEXT_WIDTH) {
    CopyMem (Chunk, Text, BOX_TEXT_WIDTH);
    Chunk[BOX_TEXT_WIDTH] = '\0';
    ConsolePrint (u"# %a #", Chunk);
    Text      += BOX_TEXT_WIDTH;
    Remaining -= BOX_TEXT_WIDTH;
  }
  if (Remaining == 0) {
    return;
  }
  for (Index = 0; Index < BOX_TEXT_WIDTH - Remaining; Index++) {
    Padding[Index] = ' ';
  }
  Padding[Index] = '\0';
  ConsolePrint (u"# %a%a #", Text, Padding);
}

// Returns the number of replacements, or -1 for bad arguments or a result that does not fit. The
// result is assembled in a local buffer, so Text is unchanged on -1. TextChars is the capacity of
// Text including its terminator.
INTN
ReplaceText (
  IN OUT CHAR8        *Text,
  IN     UINTN        TextChars,
  IN     CONST CHAR8  *Marker,
  IN     CONST CHAR8  *Value,
  IN     BOOLEAN      All
  )
{
  CHAR8  Result[ENGINE_REPLACE_BUFFER];
  UINTN  MarkerLength;
  UINTN  ValueLength;
  UINTN  Out;
  UINTN  In;
  INTN   Count;

  if ((Text == NULL) || (Marker == NULL) || (Value == NULL) || (TextChars == 0)) {
    return -1;
  }
  MarkerLength = AsciiStrLen (Marker);
  ValueLength  = AsciiStrLen (Value);
  // An empty marker would match at every position without moving In forward, so the loop would
  // never end normally.
  if (MarkerLength == 0) {
    return 0;
  }
  Out   = 0;
  In    = 0;
  Count = 0;
  while (Text[In] != '\0') {
    // Inserted text is never scanned again, so a value that contains the marker cannot cause
    // endless replacement.
    if (((Count == 0) || All) && (AsciiStrnCmp (Text + In, Marker, MarkerLength) == 0)) {
      // Using >= keeps one byte free for the terminator.
      if (Out + ValueLength >= sizeof (Result)) {
        return -1;
      }
      CopyMem (Result + Out, Value, ValueLength);
      Out += ValueLength;
      In  += MarkerLength;
      Count++;
      continue;
    }
    if (Out + 1 >= sizeof (Result)) {
      return -1;
    }
    Result[Out++] = Text[In++];
  }
  Result[Out] = '\0';
  if (Out + 1 > TextChars) {
    return -1;
  }
  CopyMem (Text, Result, Out + 1);
  return Count;
}

STATIC
VOID
ShowErrorBox (
  VOID
  )
{
  BeginBox (u"#==================================== ERROR ===================================#");
  PrintMessage (u"%s", mBoxEmptyLine);
  PrintMessage (u"#                         System must plug-in AC cord                          #");
  // In these formatted rows "%%" prints as one character, so the source string is 81 long to give
  // 80 on screen.
  PrintMessage (u"#                and DC capacity should over 20%% during flash BIOS             #");
  PrintMessage (u"%s", mBoxEmptyLine);
  EndBox ();
}

STATIC
VOID
ShowMessageBox (
  IN CONST CHAR16  *Title,
  IN CONST CHAR8   *Message
  )
{
  BeginBox (mBoxBorder);
  PrintMessage (u"%s", Title);
  PrintFramedText (Message);
  EndBox ();
}

STATIC
VOID
ShowBatteryLowBox (
  IN UINT8  Bound,
  IN UINT8  Charge
  )
{
  CHAR8  Text[POWER_MESSAGE_LENGTH];
  CHAR8  Number[8];

  // Works on a copy so that the stored template keeps its markers for the next warning.
  CopyMem (Text, g_sFunctionalSwitch.PowerMessage[3], sizeof (Text));
  Text[sizeof (Text) - 1] = '\0';
  AsciiSPrint (Number, sizeof (Number), "%d", (UINT32)Bound);
  // If a replacement fails, the box is still shown with whatever markers are left, and only the
  // log notes it.
  if (ReplaceText (Text, sizeof (Text), "%BatteryBound%", Number, TRUE) >= 0) {
    AsciiSPrint (Number, sizeof (Number), "%d", (UINT32)Charge);
    if (ReplaceText (Text, sizeof (Text), "%ActualBatteryLife%", Number, TRUE) < 0) {
      LevelPrint (4, u"Battery message text too long after replacement\n");
    }
  } else {
    LevelPrint (4, u"Battery message text too long after replacement\n");
  }
  ShowMessageBox (u"#                           Warning: Battery Too Low                           #", Text);
}

STATIC
VOID
ShowCombinedBox (
  IN UINT8  Bound
  )
{
  BeginBox (mBoxBorder);
  PrintMessage (u"#                 Warning: No AC Connected or Battery Too Low                  #");
  // The padding is set for a two-digit bound: "%d%%" is four characters here and three when
  // printed.
  PrintMessage (u"# This process requires AC power and a %d%% full battery to avoid accidental    #", (UINT32)Bound);
  PrintMessage (u"# power-off during update.                                                     #");
  EndBox ();
}

// PowerStatus packs four bytes, lowest first: AC present, battery present, required charge, actual
// charge. 0x1E320101 means both present, 50 required and 30 actual, so the battery is too low. The
// result does not depend on whether a box could be displayed.
BOOLEAN
CheckPowerStatus (
  IN UINT32  PowerStatus
  )
{
  BOOLEAN  NeedAc;
  BOOLEAN  NeedDc;
  UINT8    AcPresent;
  UINT8    BatteryPresent;
  UINT8    Bound;
  UINT8    Charge;
  UINT32   Errors;

  AcPresent      = (UINT8)(PowerStatus & 0xFF);
  BatteryPresent = (UINT8)((PowerStatus >> 8) & 0xFF);
  Bound          = (UINT8)((PowerStatus >> 16) & 0xFF);
  Charge         = (UINT8)((PowerStatus >> 24) & 0xFF);

  NeedAc = (BOOLEAN)(g_sFunctionalSwitch.CheckAC != 0);
  // For this vendor, asking for the AC check brings in the battery check as well.
  NeedDc = (BOOLEAN)((g_sFunctionalSwitch.CheckDC != 0) || (IsVendorId (ENGINE_VENDOR_ID_OEM2) && NeedAc));

  Errors = 0;
  if (NeedAc && (AcPresent == 0)) {
    Errors |= POWER_ERROR_NO_AC;
  }
  if (NeedDc) {
    // Without a battery the charge is not compared, so the two battery errors never occur together
    // and the switch below covers every combination. A charge equal to the bound passes.
    if (BatteryPresent == 0) {
      Errors |= POWER_ERROR_NO_BAT;
    } else if (Charge < Bound) {
      Errors |= POWER_ERROR_BAT_LOW;
    }
  }

  // This vendor gets one fixed box for any error, in place of the configurable messages.
  if (IsVendorId (ENGINE_VENDOR_ID_OEM3)) {
    if (Errors != 0) {
      ShowErrorBox ();
    }
  } else {
    switch (Errors) {
      case POWER_ERROR_NO_AC:
        ShowMessageBox (u"#                           Warning: No AC Connected                           #",
                        g_sFunctionalSwitch.PowerMessage[0]);
        break;
      case POWER_ERROR_NO_BAT:
        ShowMessageBox (u"#                        Warning: No Battery Connected                         #",
                        g_sFunctionalSwitch.PowerMessage[2]);
        break;
      case POWER_ERROR_BAT_LOW:
        ShowBatteryLowBox (Bound, Charge);
        break;
      case POWER_ERROR_NO_AC | POWER_ERROR_NO_BAT:
      case POWER_ERROR_NO_AC | POWER_ERROR_BAT_LOW:
        ShowCombinedBox (Bound);
        break;
      // Reached only with no error, when there is nothing to show.
      default:
        break;
    }
  }
  return (BOOLEAN)(Errors == 0);
}

VOID
ResetLogState (
  VOID
  )
{
  // Closing comes first so pending text is flushed before the state is cleared.
  CloseLogFile ();
  mLogRequested = FALSE;
  mLogLevel     = 0;
  // An empty path makes OpenLogFile (TRUE) fail until SetLogFileName has been called again.
  mLogPath[0]   = 0;
  mVendorId     = ENGINE_VENDOR_ID_DEFAULT;
}
