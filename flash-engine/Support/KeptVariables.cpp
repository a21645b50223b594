/** @file
  The variables the engine keeps for the run after a secure-flash reset:
  the OEM command bytes ("KorvelCommandData") and the settings text
  ("FlashINISettings"), and the copy of the embedded settings block that
  the run after the reset loads.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "EngineHelpers.h"
#include "EngineLog.h"
#include "EnginePackage.h"
#include "FunctionalSwitch.h"
#include "PlatformIni.h"
#include "ZapciCalls.h"
#include "EngineSupport.h"

// ---------------------------------------------------------------------------
// KorvelCommandData
// ---------------------------------------------------------------------------

SUPPORT_REPLACEABLE
EFI_STATUS
WriteKorvelCommandToVariable (
  VOID
  )
{
  EFI_STATUS  Status;

  TraceEnter (u"WriteKorvelCommandToVariable");
  if ((gRT == NULL) || (gRT->SetVariable == NULL)) {
    TraceExit (u"WriteKorvelCommandToVariable (Write variable failed)");
    TraceExit (u"WriteKorvelCommandToVariable");
    return EFI_UNSUPPORTED;
  }
  //
  // A record of an earlier run with other attributes would refuse the
  // write: remove it first (its absence is no error).
  //
  gRT->SetVariable ((CHAR16 *)KORVEL_COMMAND_VARIABLE_NAME, &gFlashToolVariableGuid, 0, 0, NULL);
  Status = gRT->SetVariable (
                  (CHAR16 *)KORVEL_COMMAND_VARIABLE_NAME,
                  &gFlashToolVariableGuid,
                  ENGINE_KEPT_VARIABLE_ATTRIBUTES,
                  OEM_COMMAND_COUNT,
                  g_sFunctionalSwitch.OemCommand
                  );
  if (EFI_ERROR (Status)) {
    TraceExit (u"WriteKorvelCommandToVariable (Write variable failed)");
  }
  TraceExit (u"WriteKorvelCommandToVariable");
  return Status;
}

SUPPORT_REPLACEABLE
EFI_STATUS
GetKorvelCommandFromVariable (
  VOID
  )
{
  UINT8       Data[OEM_COMMAND_COUNT];
  UINTN       Size;
  UINT32      Attributes;
  EFI_STATUS  Status;

  TraceEnter (u"GetKorvelCommandFromVariable");
  if ((gRT == NULL) || (gRT->GetVariable == NULL) || (gRT->SetVariable == NULL)) {
    TraceExit (u"GetKorvelCommandFromVariable (Get variable failed)");
    return EFI_UNSUPPORTED;
  }
  ZeroMem (Data, sizeof (Data));
  Size       = sizeof (Data);
  Attributes = 0;
  Status     = gRT->GetVariable ((CHAR16 *)KORVEL_COMMAND_VARIABLE_NAME, &gFlashToolVariableGuid, &Attributes, &Size, Data);
  if (EFI_ERROR (Status)) {
    TraceExit (u"GetKorvelCommandFromVariable (Get variable failed)");
    return Status;
  }

  CopyMem (g_sFunctionalSwitch.OemCommand, Data, OEM_COMMAND_COUNT);
  if (g_sFunctionalSwitch.OemCommand[OEM_COMMAND_FACTORY]) {
    g_sFunctionalSwitch.OemCommand[OEM_COMMAND_NOPAUSE]  = 1;
    g_sFunctionalSwitch.OemCommand[OEM_COMMAND_NOREBOOT] = 1;
  }
  if (g_sFunctionalSwitch.OemCommand[OEM_COMMAND_NOREBOOT]) {
    g_sFunctionalSwitch.SecureDataNvStorage = 1;
  }
  gRT->SetVariable ((CHAR16 *)KORVEL_COMMAND_VARIABLE_NAME, &gFlashToolVariableGuid, Attributes, 0, NULL);

  TraceExit (u"GetKorvelCommandFromVariable");
  return Status;
}

// ---------------------------------------------------------------------------
// FlashINISettings
// ---------------------------------------------------------------------------

SUPPORT_REPLACEABLE
BOOLEAN
ClearIniInVariable (
  VOID
  )
{
  EFI_STATUS  Status;

  TraceEnter (u"ClearIniInVariable");
  Status = EFI_UNSUPPORTED;
  if ((gRT != NULL) && (gRT->SetVariable != NULL)) {
    //
    // Attributes 0 with size 0 deletes the record whatever attributes it
    // was written with.
    //
    Status = gRT->SetVariable ((CHAR16 *)FLASH_INI_SETTINGS_NAME, &gFlashToolVariableGuid, 0, 0, NULL);
  }
  if (EFI_ERROR (Status)) {
    TraceExit (u"ClearIniInVariable (Clear variable failed)");
  }
  TraceExit (u"ClearIniInVariable");
  return (BOOLEAN)!EFI_ERROR (Status);
}

///
/// Sections of the settings text that stay out of the variable: the run
/// after the reset takes them from the settings block of its own image.
///
STATIC CONST CHAR8  *CONST  mLeftOutSections[] = {
  "version",
  "fdfile",
  "backuprom",
  "updateblock",
  "flashsecurebiosoverride",
  "option",
  "returnerrorcode",
  "updateextradata",
  "updateoemme",
  "returncodedefinition",
  "variable",
  "multi_fd",
  "permitflashversion",
  "passwordcheck"
};

//
// TRUE when the section of Length bytes at Section begins with the header
// of a left-out section ("[" name "]").
//
STATIC
BOOLEAN
IsLeftOutSection (
  IN CONST CHAR8  *Section,
  IN UINTN        Length
  )
{
  UINTN  Index;
  UINTN  NameLength;

  for (Index = 0; Index < ARRAY_SIZE (mLeftOutSections); Index++) {
    NameLength = AsciiStrLen (mLeftOutSections[Index]);
    if ((Length >= NameLength + 2) && (Section[0] == '[') && (Section[NameLength + 1] == ']') &&
        AsciiStrnCmpNoCase (Section + 1, mLeftOutSections[Index], NameLength))
    {
      return TRUE;
    }
  }
  return FALSE;
}

//
// The kept text without its comment lines; a last line without a line feed
// is dropped. Returns the copy's length (the buffer has Length + 1 bytes).
//
STATIC
UINTN
CopyWithoutComments (
  IN  CONST CHAR8  *Text,
  IN  UINTN        Length,
  OUT CHAR8        *Copy
  )
{
  UINTN  Start;
  UINTN  End;
  UINTN  Out;

  Out   = 0;
  Start = 0;
  while (Start < Length) {
    End = Start;
    while ((End < Length) && (Text[End] != '\n')) {
      End++;
    }
    if (End == Length) {
      break;
    }
    if (Text[Start] != ';') {
      CopyMem (Copy + Out, Text + Start, End + 1 - Start);
      Out += End + 1 - Start;
    }
    Start = End + 1;
  }
  return Out;
}

SUPPORT_REPLACEABLE
BOOLEAN
SetIniOverrideVariable (
  VOID
  )
{
  CONST CHAR8  *Text;
  UINTN        Length;
  CHAR8        *Copy;
  UINTN        CopyLength;
  CHAR8        *Output;
  UINTN        OutputLength;
  UINTN        Start;
  UINTN        End;
  EFI_STATUS   Status;

  TraceEnter (u"SetIniOverrideVariable");
  Length = 0;
  Text   = GetKeptIniText (&Length);
  if ((Text == NULL) || (Length == 0)) {
    TraceExit (u"SetIniOverrideVariable (dwDataSize = 0)");
    return TRUE;
  }
  if ((gRT == NULL) || (gRT->SetVariable == NULL)) {
    TraceExit (u"SetIniOverrideVariable (Write variable failed)");
    return FALSE;
  }

  Copy = (CHAR8 *)AllocateZeroPool (Length + 1);
  if (Copy == NULL) {
    TraceExit (u"SetIniOverrideVariable (Allocate memory failed)");
    return FALSE;
  }
  CopyLength = CopyWithoutComments (Text, Length, Copy);

  Output = (CHAR8 *)AllocateZeroPool (CopyLength + 1);
  if (Output == NULL) {
    ZeroMem (Copy, Length + 1);
    FreePool (Copy);
    TraceExit (u"SetIniOverrideVariable (Allocate memory failed)");
    return FALSE;
  }

  //
  // A section is its header line and every line up to the next header;
  // text before the first header belongs to none and stays out.
  //
  OutputLength = 0;
  Start        = 0;
  while ((Start < CopyLength) && (Copy[Start] != '[')) {
    while ((Start < CopyLength) && (Copy[Start] != '\n')) {
      Start++;
    }
    Start++;
  }
  while (Start < CopyLength) {
    End = Start;
    do {
      while ((End < CopyLength) && (Copy[End] != '\n')) {
        End++;
      }
      End++;
    } while ((End < CopyLength) && (Copy[End] != '['));
    if (End > CopyLength) {
      End = CopyLength;
    }
    if (!IsLeftOutSection (Copy + Start, End - Start)) {
      CopyMem (Output + OutputLength, Copy + Start, End - Start);
      OutputLength += End - Start;
    }
    Start = End;
  }

  gRT->SetVariable ((CHAR16 *)FLASH_INI_SETTINGS_NAME, &gFlashToolVariableGuid, 0, 0, NULL);
  Status = gRT->SetVariable (
                  (CHAR16 *)FLASH_INI_SETTINGS_NAME,
                  &gFlashToolVariableGuid,
                  ENGINE_KEPT_VARIABLE_ATTRIBUTES,
                  OutputLength,
                  Output
                  );

  //
  // The left-out sections may hold a password: no copy stays in memory.
  //
  ZeroMem (Copy, Length + 1);
  ZeroMem (Output, CopyLength + 1);
  FreePool (Copy);
  FreePool (Output);
  TraceExit (u"SetIniOverrideVariable");
  return (BOOLEAN)!EFI_ERROR (Status);
}

SUPPORT_REPLACEABLE
BOOLEAN
GetEmbeddedIniCopy (
  OUT CHAR8  **Buffer,
  OUT UINTN  *Size
  )
{
  VOID    *Copy;
  UINT32  DataSize;

  if ((Buffer == NULL) || (Size == NULL) || !CopyPackageData (PackageSlotIni, EfiBootServicesData, TRUE, &Copy, &DataSize)) {
    return FALSE;
  }
  *Buffer = (CHAR8 *)Copy;
  *Size   = DataSize;
  return TRUE;
}
