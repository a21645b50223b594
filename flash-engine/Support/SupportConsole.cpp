/** @file
  The tool's banner, the line input of the password prompts and the hex
  dump of the ZAPCI trace.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "EngineHelpers.h"
#include "EngineLog.h"
#include "FunctionalSwitch.h"
#include "EngineSupport.h"

// Handles the tool's direct console work: printing the banner, reading a masked line and
// formatting memory as hex. ReadLine collects characters through ReadLineKey, which polls the
// firmware console and gives up after a bounded wait, so a prompt cannot hang an unattended run.
// The dump builds each line in fixed stack buffers sized by the constants below, so a change to
// the line layout has to be matched there.
#define BANNER_VERSION_CHARS   32
#define HEX_DUMP_LINE_BYTES    16
#define HEX_DUMP_HEX_CHARS     (HEX_DUMP_LINE_BYTES * 3)
// A full dump line takes 7 characters for the offset part, 48 for the hex, 4 blanks, 16 for the
// text and a line feed. That makes 76, or 77 with the terminator.
#define HEX_DUMP_LINE_CHARS    96

SUPPORT_REPLACEABLE
VOID
ShowBanner (
  IN BOOLEAN  WithBuildNumber
  )
{
  CHAR16  Version[BANNER_VERSION_CHARS];

  if (WithBuildNumber) {
    UnicodeSPrint (Version, sizeof (Version), u"%s.%s", TOOL_VERSION_TEXT, TOOL_BUILD_NUMBER_TEXT);
  } else {
    UnicodeSPrint (Version, sizeof (Version), u"%s", TOOL_VERSION_TEXT);
  }
  if (g_sFunctionalSwitch.SummarizeDisplay || g_sFunctionalSwitch.HideBannerInfo) {
    return;
  }
  PrintMessage (u"\r\n\r\n          Tamrik V5NFFT (Flash Firmware Tool) Version (Vqt) %s\r\n", Version);
  PrintMessage (u"\r\n\r\n\r\n");
}

// ---------------------------------------------------------------------------
// Line input
// ---------------------------------------------------------------------------

#define KEY_BACKSPACE       0x0008
#define KEY_ENTER           0x000D
#define SCAN_CODE_LEFT      0x0004

///
/// Next key stroke; FALSE when none came within the engine's key wait (the
/// line then ends as if Enter had been pressed).
///
STATIC
BOOLEAN
ReadLineKey (
  OUT EFI_INPUT_KEY  *Key
  )
{
  UINT64      Waited;
  EFI_STATUS  Status;

  if ((gST == NULL) || (gST->ConIn == NULL)) {
    return FALSE;
  }
  // The console is read before the limit is tested, so a key already waiting is taken at once.
  // Waited starts again for each key, which makes the limit apply to the pause between keys and
  // not to the whole line.
  for (Waited = 0; ; Waited += ENGINE_KEY_WAIT_POLL_US) {
    Status = gST->ConIn->ReadKeyStroke (gST->ConIn, Key);
    if (Status != EFI_NOT_READY) {
      return (BOOLEAN)!EFI_ERROR (Status);
    }
    if ((Waited >= ENGINE_KEY_WAIT_LIMIT_US) || (gBS == NULL)) {
      return FALSE;
    }
    gBS->Stall (ENGINE_KEY_WAIT_POLL_US);
  }
}

SUPPORT_REPLACEABLE
VOID
ReadLine (
  OUT CHAR16  *Buffer,
  IN  UINTN   MaxCount
  )
{
  EFI_INPUT_KEY  Key;
  UINTN          Count;

  if (Buffer == NULL) {
    return;
  }
  Count = 0;
  for ( ; ; ) {
    if (!ReadLineKey (&Key)) {
      break;
    }
    // Tested before the length limit, so a full line can still be corrected.
    if ((Key.UnicodeChar == KEY_BACKSPACE) || (Key.ScanCode == SCAN_CODE_LEFT)) {
      if (Count > 0) {
        Count--;
        Buffer[Count] = 0;
        ConsolePrint (u"\b \b");
      }
      continue;
    }
    if (Key.UnicodeChar == KEY_ENTER) {
      break;
    }
    // Surplus characters are consumed without a star, so the stars on screen match what is stored.
    if ((Key.ScanCode != 0) || (Key.UnicodeChar == 0) || (Count >= MaxCount)) {
      continue;
    }
    Buffer[Count++] = Key.UnicodeChar;
    ConsolePrint (u"*");
  }
  // Count can equal MaxCount here, so Buffer must have room for MaxCount + 1 characters.
  Buffer[Count] = 0;
  // The last key stroke may be part of a password.
  ZeroMem (&Key, sizeof (Key));
}

// ---------------------------------------------------------------------------
// Hex dump
// ---------------------------------------------------------------------------

SUPPORT_REPLACEABLE
VOID
DumpHexBuffer (
  IN CONST VOID  *Data,
  IN UINTN       Length
  )
{
  STATIC CONST CHAR16  Digits[] = u"0123456789ABCDEF";
  CONST UINT8          *Bytes;
  CHAR16               Hex[HEX_DUMP_HEX_CHARS + 1];
  CHAR16               Ascii[HEX_DUMP_LINE_BYTES + 1];
  CHAR16               Line[HEX_DUMP_LINE_CHARS];
  UINTN                Offset;
  UINTN                Index;
  UINTN                Count;
  UINT8                Byte;

  if (Data == NULL) {
    return;
  }
  Bytes = (CONST UINT8 *)Data;
  for (Offset = 0; Offset < Length; Offset += HEX_DUMP_LINE_BYTES) {
    // For 20 bytes the second pass has Offset 16 and Count 4, so only bytes 16 to 19 are read.
    Count = Length - Offset;
    if (Count > HEX_DUMP_LINE_BYTES) {
      Count = HEX_DUMP_LINE_BYTES;
    }
    for (Index = 0; Index < Count; Index++) {
      Byte               = Bytes[Offset + Index];
      Hex[Index * 3]     = Digits[Byte >> 4];
      Hex[Index * 3 + 1] = Digits[Byte & 0x0F];
      Hex[Index * 3 + 2] = (Index == 7) ? u'-' : u' ';
      Ascii[Index]       = ((Byte < 0x20) || (Byte > 0x7A)) ? u'.' : (CHAR16)Byte;
    }
    Hex[Count * 3] = 0;
    Ascii[Count]   = 0;
    // The hex column is padded to 48 characters so that the text of a short last line stays
    // aligned. The offset shows its low 16 bits, so 10000h prints as 0000.
    UnicodeSPrint (Line, sizeof (Line), u"%04x:  %-48s    %s\n", (UINT32)(UINT16)Offset, Hex, Ascii);
    // Line goes in as an argument because its text column may contain a percent sign, which would
    // be read as a format if Line were the format string.
    LevelPrint (4, u"%s", Line);
  }
}
