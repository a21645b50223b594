/** @file
  The ME update through the chip maker's utility, run by the shell: the
  engine writes a one-line script, has the front end run it and shows the
  utility's error log.

  The script runs exactly the utility with the named ME file: the file name
  must be a plain name without blanks (one argument) and neither it nor the further arguments may hold a
  character the shell treats as control (redirection, pipes, command
  separators, quotes, variables, escapes, line ends).
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "FlashEngine.h"
#include "EngineHelpers.h"
#include "EngineLog.h"
#include "PlatformIni.h"
#include "FrontEndPackage.h"

#define ME_UTILITY_NAME        u"FwUpdLcl.efi"
#define ME_UTILITY_NAME_ASCII  "FwUpdLcl.efi"
#define ME_SCRIPT_NAME         u"TempFile.nsh"
#define ME_ERROR_LOG_NAME      u"error.log"
/// The command line: at most 255 characters and a terminator.
#define ME_COMMAND_LINE_CHARS  256

BOOLEAN
IsShellSafeText (
  IN CONST CHAR8  *Text
  )
{
  UINTN  Index;

  if (Text == NULL) {
    return TRUE;
  }
  for (Index = 0; Text[Index] != 0; Index++) {
    switch (Text[Index]) {
      case '<':
      case '>':
      case '|':
      case ';':
      case '&':
      case '"':
      case '\'':
      case '%':
      case '^':
      case '`':
        return FALSE;
      default:
        if (((UINT8)Text[Index] < 0x20) || ((UINT8)Text[Index] == 0x7F)) {
          return FALSE;
        }
        break;
    }
  }
  return TRUE;
}

/// Removes the files taken from the package for the run.
STATIC
VOID
RemoveExtractedFiles (
  IN BOOLEAN  Utility,
  IN BOOLEAN  MeFile
  )
{
  CHAR16  WideName[PACKAGE_FILE_NAME_MAX + 1];

  if (Utility) {
    DeleteFileIfPresent (ME_UTILITY_NAME);
  }
  if (MeFile) {
    AsciiToUnicodeCopy (gPlatformIniSettings.MeFileName, WideName);
    DeleteFileIfPresent (WideName);
  }
}

/// Shows the utility's error log, when it wrote one.
STATIC
VOID
ShowErrorLog (
  VOID
  )
{
  CHAR8  *Text;
  UINTN  Size;

  Text = NULL;
  Size = 0;
  if (!LoadFileToBuffer (ME_ERROR_LOG_NAME, (VOID **)&Text, &Size) || (Text == NULL)) {
    return;
  }
  if (Size > 0) {
    Text[Size - 1] = 0;
    ConsolePrint (u"\n ===== Warning (%s) ========\r\n  %a\n ===========================\r\n", ME_UTILITY_NAME, Text);
  }
  FreePoolAndClear ((VOID **)&Text);
}

BOOLEAN
ProcUpdOemME_extern (
  VOID
  )
{
  CONST CHAR8  *MeFile;
  CONST CHAR8  *Command;
  CHAR16       Line[ME_COMMAND_LINE_CHARS];
  CHAR8        Script[ME_COMMAND_LINE_CHARS];
  CHAR16       ScriptName[sizeof (ME_SCRIPT_NAME) / sizeof (CHAR16)];
  UINTN        Needed;
  UINTN        Length;
  BOOLEAN      Packaged;
  UINTN        Attribute;

  MeFile  = gPlatformIniSettings.MeFileName;
  Command = gPlatformIniSettings.MeCommand;
  if (IsAsciiStrEmpty (MeFile)) {
    LevelPrint (4, u"[UpdateOEMME] disable\r\n");
    return TRUE;
  }
  TraceEnter (u"ProcUpdOemME_extern");

  //
  // Nothing is taken from the package or written before the settings are
  // known to make a script that runs only the utility on the ME file.
  //
  if (!IsPlainFileName (MeFile) || !IsShellSafeText (MeFile) || (AsciiStrStr (MeFile, " ") != NULL)) {
    ConsolePrint (u"Error: [UpdateOEMME] MEFileName (%a) is not a plain file name\r\n", MeFile);
    TraceExit (u"ProcUpdOemME_extern (bad ME file name)");
    return FALSE;
  }
  if (!IsShellSafeText (Command)) {
    ConsolePrint (u"Error: [UpdateOEMME] Command (%a) holds shell control characters\r\n", Command);
    TraceExit (u"ProcUpdOemME_extern (bad command)");
    return FALSE;
  }
  Needed = StrLen (ME_UTILITY_NAME) + 4 + AsciiStrLen (MeFile) + 1 + AsciiStrLen (Command) + 1;
  if (Needed >= ME_COMMAND_LINE_CHARS) {
    ConsolePrint (u"Error: [UpdateOEMME] command line longer than %d characters\r\n", ME_COMMAND_LINE_CHARS - 1);
    TraceExit (u"ProcUpdOemME_extern (command line too long)");
    return FALSE;
  }

  Packaged = IsPackaged ();
  if (Packaged) {
    if (!GetResourceFile (ME_UTILITY_NAME_ASCII)) {
      ConsolePrint (u"Warning! - utility (%a) not found in current package.\r\n", ME_UTILITY_NAME_ASCII);
      TraceExit (u"ProcUpdOemME_extern (utility not in package)");
      return FALSE;
    }
    if (!GetResourceFile (MeFile)) {
      ConsolePrint (u"Warning! - ME File (%a) not found in current package.\r\n", MeFile);
      RemoveExtractedFiles (TRUE, FALSE);
      TraceExit (u"ProcUpdOemME_extern (ME file not in package)");
      return FALSE;
    }
  }

  UnicodeSPrint (Line, sizeof (Line), u"%s -f %a %a ", ME_UTILITY_NAME, MeFile, Command);
  LevelPrint (4, u"exec (%s)\r\n", Line);

  if (!LoadFileToBuffer (ME_UTILITY_NAME, NULL, NULL)) {
    LevelPrint (4, u"utility %s (not found)\r\n", ME_UTILITY_NAME);
    ConsolePrint (u"Warning! - utility %s not found.\r\n", ME_UTILITY_NAME);
    if (Packaged) {
      RemoveExtractedFiles (FALSE, TRUE);
    }
    TraceExit (u"ProcUpdOemME_extern (utility not found)");
    return FALSE;
  }

  DeleteFileIfPresent (ME_ERROR_LOG_NAME);

  Length = UnicodeToAsciiCopy (Line, Script);
  if (!WriteArchiveFile (ME_SCRIPT_NAME, Script, Length)) {
    //
    // A script left from an earlier run must not run in its place.
    //
    DeleteFileIfPresent (ME_SCRIPT_NAME);
    ConsolePrint (u"Warning! - script %s could not be written.\r\n", ME_SCRIPT_NAME);
    if (Packaged) {
      RemoveExtractedFiles (TRUE, TRUE);
    }
    TraceExit (u"ProcUpdOemME_extern (write script failed)");
    return FALSE;
  }

  Attribute = ((gST != NULL) && (gST->ConOut != NULL) && (gST->ConOut->Mode != NULL)) ? (UINTN)gST->ConOut->Mode->Attribute : 0;
  if (gEngineShellExecute != NULL) {
    CopyMem (ScriptName, ME_SCRIPT_NAME, sizeof (ScriptName));
    gEngineShellExecute (ScriptName);
  } else {
    LevelPrint (4, u"no shell execute callback: %s not run\r\n", ME_SCRIPT_NAME);
  }
  if ((gST != NULL) && (gST->ConOut != NULL)) {
    gST->ConOut->SetAttribute (gST->ConOut, Attribute);
  }

  DeleteFileIfPresent (ME_SCRIPT_NAME);
  if (Packaged) {
    RemoveExtractedFiles (TRUE, TRUE);
  }
  ShowErrorLog ();
  ConsolePrint (u"\n\n");
  TraceExit (u"ProcUpdOemME_extern");
  return TRUE;
}
