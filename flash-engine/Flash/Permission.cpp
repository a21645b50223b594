/** @file
  Whether a new BIOS may be written: the BIOS's own verdict through ZAPCI
  44h and the engine's model and version rule on the working image.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "FlashEngine.h"
#include "EngineHelpers.h"
#include "EngineLog.h"
#include "EngineInit.h"
#include "VersionCompare.h"
#include "ZapciInternal.h"
#include "FlashEngineFlash.h"

// Asks the running BIOS for a verdict on the planned flash, then compares the new image with the
// running system by model, version and contents. QueryFlashByBios packs the ini switch words,
// sends them with the power state and both sets of texts, and leaves the answer in the mGate
// variables, from which CommonFlashFeatureCheck and later GetFlashByBiosAction work.
// CheckNewRomFVPlatformInfo reads the image's own texts and then takes one of two paths: a
// confirmation dialogue for the OEM vendor, or the model and version comparison for others. Two
// read-back comparisons against m_pbyNewBiosImage support these paths when the version texts are
// equal.
#define INFO_BLOCK_SIZE      1024
#define SUMMARY_VERSION_MAX  100
#define SUMMARY_MODEL_MAX    300

// TRUE while the last query brought an answer. The three values below belong to that answer and
// mean nothing while this is FALSE, because a failed query leaves them as they were.
STATIC BOOLEAN  mGateCalled;
STATIC BOOLEAN  mGateAllowed;
STATIC UINT16   mGateMessage;
STATIC UINT16   mGateAction;
// Stands in for a missing record. Static storage starts zeroed, so its texts are empty strings; it
// is shared by both parameters and must stay unwritten.
STATIC PLATFORM_INFO  mNoInfo;

// Forgets an earlier verdict. Until the next successful query GetFlashByBiosAction then leaves the
// caller's action alone.
VOID
ResetPermissionState (
  VOID
  )
{
  mGateCalled  = FALSE;
  mGateAllowed = FALSE;
  mGateMessage = 0;
  mGateAction  = 0;
}

/// Appends Tag, the ASCII of Text (at most Max characters) and FFh.
STATIC
UINTN
PutText (
  IN OUT UINT8   *Block,
  IN UINTN       At,
  IN UINT8       Tag,
  IN CONST CHAR16 *Text,
  IN UINTN       Max
  )
{
  UINTN  Index;

  // The block needs room for Max + 2 bytes from At on, since nothing here checks its size. The
  // text "AB" with tag 4 becomes 04 41 42 FF, and an empty text just 04 FF.
  Block[At++] = Tag;
  for (Index = 0; (Index < Max) && (Text[Index] != 0); Index++) {
    Block[At++] = (UINT8)Text[Index];
  }
  Block[At++] = 0xFF;
  return At;
}

// Sends one request page and reads the verdict from it. The information block fills the first 1024
// bytes and the switch list starts right behind it. TRUE means that the BIOS answered, not that it
// agreed: the agreement is in mGateAllowed. On each FALSE return the mGate values are untouched.
STATIC
BOOLEAN
SMI_FlashByBiosCheck (
  IN  PLATFORM_INFO  *RunningInfo,
  IN  PLATFORM_INFO  *NewInfo,
  IN  CONST UINT8    *SwitchList,
  IN  UINTN          SwitchListSize
  )
{
  EFI_PHYSICAL_ADDRESS  Page;
  UINTN                 Pages;
  EFI_STATUS            Status;
  UINT8                 *P;
  UINTN                 At;
  UINT32                Power;
  UINT8                 Answer;
  UINTN                 Attempt;

  TraceEnter (u"SMI_FlashByBiosCheck");
  // Without a new image's record (a run that has read none) its texts are
  // sent empty.
  if (NewInfo == NULL) {
    NewInfo = &mNoInfo;
  }
  if (RunningInfo == NULL) {
    RunningInfo = &mNoInfo;
  }
  // The list has what is left of the page after the information block; a longer one would be
  // copied past the end of the page.
  if (SwitchListSize > ZAPCI_PAGE_SIZE - INFO_BLOCK_SIZE) {
    TraceExit (u"SMI_FlashByBiosCheck (switch list too long)");
    return FALSE;
  }
  if (AllocatePagesBelow32M (ZAPCI_PAGE_SIZE, &Page, &Pages, &Status) == 0) {
    TraceExit (u"SMI_FlashByBiosCheck (allocate page fail)");
    return FALSE;
  }
  // The call takes 32-bit addresses. The page comes from below 32 MB, so the casts of Page to
  // UINT32 lose nothing.
  P = ZapciPointer ((UINT32)Page, ZAPCI_PAGE_SIZE);
  GetPowerStatus (&Power);
  At      = 0;
  P[At++] = 1; P[At++] = gPowerStatus.AC ? 1 : 0; P[At++] = 0xFF;
  P[At++] = 2; P[At++] = gPowerStatus.DC ? 1 : 0; P[At++] = 0xFF;
  // The battery level is sent as 0 when no battery is reported, whatever BatLife holds.
  P[At++] = 3; P[At++] = gPowerStatus.DC ? gPowerStatus.BatLife : 0; P[At++] = 0xFF;
  // The texts cannot reach the switch list: three power items take 9 bytes, two versions at most 2
  // * 102 and two models at most 2 * 302, together 817 of the 1024 bytes. Raising either limit or
  // adding an item needs this sum done again.
  At = PutText (P, At, 4, RunningInfo->Version, SUMMARY_VERSION_MAX);
  At = PutText (P, At, 5, NewInfo->Version, SUMMARY_VERSION_MAX);
  At = PutText (P, At, 6, RunningInfo->ModelName, SUMMARY_MODEL_MAX);
  At = PutText (P, At, 7, NewInfo->ModelName, SUMMARY_MODEL_MAX);
  CopyMem (P + INFO_BLOCK_SIZE, SwitchList, SwitchListSize);

  // Stays in place if the retry count is 0, so that a call never made ends as a failure below.
  Answer = ZAPCI_STATUS_NOT_CALLED;
  for (Attempt = 0; Attempt < g_sFunctionalSwitch.SMIErrorRetryCount; Attempt++) {
    // The wait goes between attempts only: none before the first and none after the last.
    if (Attempt != 0) {
      ZapciRetryWait ();
    }
    Answer = AsmFlashByBiosCheck ((UINT32)Page, (UINT32)Page + INFO_BLOCK_SIZE);
    if (Answer == ZAPCI_SUCCESS) {
      break;
    }
  }
  if (Answer != ZAPCI_SUCCESS) {
    FreePagesAndClear (&Page, Pages);
    TraceExit ((Answer == ZAPCI_FUN_NOT_SUPPORTED) ? u"SMI_FlashByBiosCheck (byBiosReturn == ZAPCI_FUN_NOT_SUPPORTED)"
                                                   : u"SMI_FlashByBiosCheck (byBiosReturn != ZAPCI_SUCCESS)");
    return FALSE;
  }
  {
    UINT16  Allow;
    // The answer comes back where the switch list was, as three 16-bit values: permission, message
    // number, action. The bytes 01 00 05 00 02 00 mean allowed, message 5, action 2. They must be
    // copied out before the page is freed, and a permission value other than 1 is a refusal.
    CopyMem (&Allow, P + INFO_BLOCK_SIZE, 2);
    CopyMem (&mGateMessage, P + INFO_BLOCK_SIZE + 2, 2);
    CopyMem (&mGateAction, P + INFO_BLOCK_SIZE + 4, 2);
    mGateAllowed = (BOOLEAN)(Allow == 1);
  }
  FreePagesAndClear (&Page, Pages);
  TraceExit (u"SMI_FlashByBiosCheck");
  return TRUE;
}

// Turns the blank-separated words of SwitchString into a list of zero-terminated strings closed by
// FFh and sends it. The return value tells whether an answer came; the answer itself stays in the
// mGate variables.
BOOLEAN
QueryFlashByBios (
  IN PLATFORM_INFO  *RunningInfo,
  IN PLATFORM_INFO  *NewInfo
  )
{
  CHAR8   Words[INI_STRING_SIZE];
  UINT8   *List;
  UINTN   Size;
  UINTN   At;
  CHAR8   *Word;

  // Each separator becomes a terminator, so the string length plus one last terminator and the FFh
  // is enough. "A BC" has 4 characters and gets 6 bytes: A, 0, B, C, 0, FFh.
  Size = AsciiStrLen (gPlatformIniSettings.SwitchString) + 2;
  List = (UINT8 *)AllocateZeroPool (Size);
  if (List == NULL) {
    return mGateCalled;
  }
  // The tokenizer writes into its input, so it works on a copy and the ini setting stays whole for
  // the next query.
  AsciiStrnCpyS (Words, sizeof (Words), gPlatformIniSettings.SwitchString, sizeof (Words) - 1);
  At = 0;
  for (Word = AsciiStrTokenize (Words, " \t"); Word != NULL; Word = AsciiStrTokenize (NULL, " \t")) {
    UINTN  Length = AsciiStrLen (Word);
    if (Length == 0) {
      continue;
    }
    // Keeps one byte free for the closing FFh. In the "A BC" example the second word gives 2 + 2 +
    // 1 = 5, which is below 6 and fits.
    if (At + Length + 1 >= Size) {
      break;
    }
    CopyMem (List + At, Word, Length + 1);
    At += Length + 1;
  }
  List[At++]  = 0xFF;
  mGateCalled = SMI_FlashByBiosCheck (RunningInfo, NewInfo, List, At);
  FreePool (List);
  return mGateCalled;
}

// Returns FALSE only for a refusal the BIOS really delivered, after showing its reason. A query
// without an answer, for instance from a BIOS that does not support the function, lets the flash
// go on to the other checks.
BOOLEAN
CommonFlashFeatureCheck (
  IN PLATFORM_INFO  *RunningInfo,
  IN PLATFORM_INFO  *NewInfo
  )
{
  CHAR16  Text[INI_STRING_SIZE];

  if (!QueryFlashByBios (RunningInfo, NewInfo) || mGateAllowed) {
    return TRUE;
  }
  // The BIOS chooses the number, so it is checked against the table before it is used as an index.
  // A number outside the table, or one whose ini text is empty, is shown as a plain number.
  if ((mGateMessage < INI_ERROR_MSG_COUNT) && (gPlatformIniSettings.ErrorMsg[mGateMessage][0] != 0)) {
    AsciiStrToUnicodeStrS (gPlatformIniSettings.ErrorMsg[mGateMessage], Text, INI_STRING_SIZE);
    ConsolePrint (u"%s\r\n", Text);
  } else {
    ConsolePrint (u"Not allow flash.\r\nMessage Number: 0x%02X", (UINTN)mGateMessage);
  }
  return FALSE;
}

// Applies the action the BIOS asked for, so it has to run after the query. Action 1 gives 0,
// actions 2 and 3 give 1; with another action, a refusal or no answer the caller's value stands.
VOID
GetFlashByBiosAction (
  IN OUT UINT8  *FinalAction
  )
{
  if ((FinalAction == NULL) || !mGateCalled || !mGateAllowed) {
    return;
  }
  if (mGateAction == 1) {
    *FinalAction = 0;
  } else if ((mGateAction == 2) || (mGateAction == 3)) {
    *FinalAction = 1;
  }
}

// Explains a negative check result to the user. The checks carry EFI error codes as INTN, and the
// cast back to EFI_STATUS restores the code for the switch. Results without a case, 0 among them,
// print nothing.
STATIC
VOID
ShowVersionResult (
  IN INTN          Result,
  IN CONST CHAR16  *NewModel
  )
{
  CHAR16  Text[INI_STRING_SIZE];

  switch ((EFI_STATUS)Result) {
    case EFI_LOAD_ERROR:       PrintError (u"Your BIOS is already the latest.\r\n"); break;
    case EFI_UNSUPPORTED:
      if (g_sFunctionalSwitch.SummarizeDisplay) {
        PrintError (u"Update capsule platform name, %s, does not match.\r\n", NewModel);
      } else {
        PrintError (u"Model name not match.\r\n");
      }
      break;
    case EFI_BAD_BUFFER_SIZE:  PrintError (u"No matched ID in [Platform_Check].\r\n"); break;
    case EFI_WRITE_PROTECTED:  PrintError (u"The version of ROM file is the same as current BIOS.\r\n"); break;
    case EFI_OUT_OF_RESOURCES: PrintError (u"The version format in [BIOSVersionFormat] invalid.\r\n"); break;
    case EFI_VOLUME_CORRUPTED: PrintError (u"The version format in [BIOSVersionFormat] NOT match.\r\n"); break;
    case EFI_NO_MEDIA:         PrintError (u"ZAPCI 45h fail.\r\n"); break;
    case EFI_MEDIA_CHANGED:
      AsciiStrToUnicodeStrS (gPlatformIniSettings.CheckByBiosErrorMessage, Text, INI_STRING_SIZE);
      PrintError (u"%s\n", Text);
      break;
    default:
      break;
  }
}

/// Copies the ASCII text at Text (bounded by End, at most Max characters).
STATIC
VOID
CopyBounded (
  IN  CONST UINT8  *Text,
  IN  CONST UINT8  *End,
  IN  UINTN        Max,
  OUT CHAR8        *Out
  )
{
  UINTN  Index;

  // Stops at whichever limit comes first. VERSION_TEXT_MAX holds whatever Max says, so Out needs
  // VERSION_TEXT_MAX + 1 characters to have room for the terminator. The End test stands before
  // the read, so a text cut off by the end of the image is not read beyond it.
  for (Index = 0; (Index < Max) && (Index < VERSION_TEXT_MAX) && (Text + Index < End) && (Text[Index] != 0); Index++) {
    Out[Index] = (CHAR8)Text[Index];
  }
  Out[Index] = 0;
}

#define RESELLER_BUFFER_SIZE  2048
#define DCS_BUFFER_SIZE       256
#define OEM_BOX_WIDTH         80

STATIC EFI_GUID  mSystemConfigurationGuid = { 0xA04A27F4, 0xDF00, 0x4D42, { 0xB5, 0x52, 0x39, 0x51, 0x13, 0x02, 0x11, 0x3D } };
STATIC EFI_GUID  mResellerNameVariableGuid = { 0xD710A718, 0xC02A, 0x4658, { 0xA0, 0xCE, 0x69, 0x82, 0x0A, 0x7E, 0xBD, 0x24 } };

// Only the successful read of the variable counts; what it holds is not looked at. Each error, a
// variable larger than Data included, gives FALSE.
BOOLEAN
CheckKorvelDcsPlatform (
  VOID
  )
{
  UINT8   Data[DCS_BUFFER_SIZE];
  UINTN   Size;
  UINT32  Attributes;

  TraceEnter (u"CheckKorvelDcsPlatform");
  Size = sizeof (Data);
  if ((gRT == NULL) || (gRT->GetVariable == NULL) ||
      EFI_ERROR (gRT->GetVariable ((CHAR16 *)u"DcsFlashType", &mSystemConfigurationGuid, &Attributes, &Size, Data))) {
    TraceExit (u"CheckKorvelDcsPlatform (not found)");
    return FALSE;
  }
  TraceExit (u"CheckKorvelDcsPlatform");
  return TRUE;
}

// Fills each name on its own and returns TRUE if at least one was read. Both buffers must hold
// RESELLER_BUFFER_SIZE bytes. A name that could not be read is left untouched, so the caller
// passes zeroed buffers to have it print as empty.
BOOLEAN
ReadResellerNames (
  OUT CHAR16  *Name,
  OUT CHAR16  *SysName
  )
{
  CONST CHAR16  *Names[2] = { u"R7KResellerName", u"EfiR7KResellerSysName" };
  CHAR16        *Out[2];
  UINT8         Data[RESELLER_BUFFER_SIZE];
  UINTN         Size;
  UINT32        Attributes;
  UINTN         Index;
  BOOLEAN       Any;

  Out[0] = Name;
  Out[1] = SysName;
  Any    = FALSE;
  for (Index = 0; Index < 2; Index++) {
    SetMem (Data, sizeof (Data), 0);
    Size = sizeof (Data);
    if ((gRT != NULL) && (gRT->GetVariable != NULL) &&
        !EFI_ERROR (gRT->GetVariable ((CHAR16 *)Names[Index], &mResellerNameVariableGuid, &Attributes, &Size, Data))) {
      // The caller's buffer ends with a terminator whatever the variable holds.
      if (Size > RESELLER_BUFFER_SIZE - sizeof (CHAR16)) {
        Size = RESELLER_BUFFER_SIZE - sizeof (CHAR16);
      }
      CopyMem (Out[Index], Data, Size);
      Out[Index][Size / sizeof (CHAR16)] = 0;
      Any = TRUE;
    }
  }
  return Any;
}

/// Set by ReadOneKey when the user gave no answer within the wait bound.
STATIC BOOLEAN  mKeyTimedOut;

// Returns the character of one key, or 0 when the wait failed. Each call sets mKeyTimedOut anew,
// so the flag speaks of the latest key only and must be read before the next call.
STATIC
CHAR16
ReadOneKey (
  VOID
  )
{
  EFI_INPUT_KEY  Key;
  EFI_STATUS     Status;

  Key.UnicodeChar = 0;
  Status          = WaitForKey (&Key);
  mKeyTimedOut    = (BOOLEAN)(Status == EFI_TIMEOUT);
  if (EFI_ERROR (Status)) {
    return 0;
  }
  return Key.UnicodeChar;
}

STATIC
VOID
PrintRepeated (
  IN CHAR16  Character,
  IN UINTN   Count
  )
{
  UINTN  Index;

  for (Index = 0; Index < Count; Index++) {
    ConsolePrint (u"%c", Character);
  }
}

// Draws the mismatch box, waits for a key and puts the console colours back. The lines carry no
// line breaks and rely on being exactly 80 columns wide, so text and padding must be changed
// together.
STATIC
VOID
ShowModelErrorBox (
  IN CONST CHAR16  *NewModel,
  IN CONST CHAR16  *RunningModel
  )
{
  UINTN  Saved;
  UINTN  NewLength;
  UINTN  RunningLength;

  // Taken before the colour change, to be restored at the end; 0x0F is used when the console
  // offers no mode data.
  Saved = ((gST != NULL) && (gST->ConOut != NULL) && (gST->ConOut->Mode != NULL)) ? (UINTN)gST->ConOut->Mode->Attribute : 0x0F;
  if ((gST != NULL) && (gST->ConOut != NULL) && (gST->ConOut->SetAttribute != NULL)) {
    gST->ConOut->SetAttribute (gST->ConOut, 0x4F);
  }
  NewLength     = StrLen (NewModel);
  RunningLength = StrLen (RunningModel);
  // Names too long for one 80-column line are shown as they are.
  ConsolePrint (u"%c", 0x20);
  // With the blank on either side this makes 1 + 37 + 7 + 34 + 1 = 80 columns.
  PrintRepeated (u'=', 37);
  ConsolePrint (u" ERROR ");
  PrintRepeated (u'=', 34);
  ConsolePrint (u"%c", 0x20);
  ConsolePrint (u"%cCannot use a ", 0x20);
  ConsolePrint (u"\"%s\"", NewModel);
  ConsolePrint (u" BIOS");
  // The fixed parts of this line take 22 columns: two blanks, 13 for the opening words, two quotes
  // and 5 for " BIOS". That leaves 58 for name and padding, so a 10-character name gets 48 blanks.
  // The test keeps the unsigned subtraction from wrapping on longer names.
  PrintRepeated (u' ', (NewLength < 58) ? 58 - NewLength : 0);
  ConsolePrint (u"%c", 0x20);
  ConsolePrint (u"%cIn a \"", 0x20);
  ConsolePrint (u"%s", RunningModel);
  ConsolePrint (u"\"");
  // Here the fixed parts take 9 columns, which leaves 71 for the name and its padding.
  PrintRepeated (u' ', (RunningLength < 71) ? 71 - RunningLength : 0);
  ConsolePrint (u"%c", 0x20);
  ConsolePrint (u"%c                                                                              %c", 0x20, 0x20);
  ConsolePrint (u"%cRom update not performed.                                                     %c", 0x20, 0x20);
  ConsolePrint (u"%cpress any key to exit.                                                        %c", 0x20, 0x20);
  ConsolePrint (u"%c", 0x20);
  PrintRepeated (u'=', 78);
  ReadOneKey ();
  if ((gST != NULL) && (gST->ConOut != NULL) && (gST->ConOut->SetAttribute != NULL)) {
    gST->ConOut->SetAttribute (gST->ConOut, Saved);
  }
  ConsolePrint (u"\n");
}

STATIC
VOID
ClearConsole (
  VOID
  )
{
  if ((gST != NULL) && (gST->ConOut != NULL) && (gST->ConOut->ClearScreen != NULL)) {
    gST->ConOut->ClearScreen (gST->ConOut);
  }
}

/// The OEM vendor's confirmation of an update; 1 = go on, -2 = cancelled.
STATIC
INTN
OemConfirmation (
  IN     BOOLEAN            DcsPresent,
  IN     CONST CHAR16       *RunningVersion,
  IN     CONST CHAR16       *NewVersion,
  IN OUT FUNCTIONAL_SWITCH  *Switch
  )
{
  CHAR16   *Name;
  CHAR16   *SysName;
  INTN     Cmp;
  INTN     Result;
  BOOLEAN  Same;
  CHAR16   Key;
  BOOLEAN  Ask;

  // Negative when the running version sorts before the new one, zero when both texts are equal.
  Cmp = StrCmp (RunningVersion, NewVersion);
  // On a DCS platform the switches are set so that no question is asked: a version that sorts
  // higher needs NOPAUSE alone, while an equal or lower one is prepared this way only under
  // SkipModelCheck, which adds FORCEIT. The caller's Switch keeps these changes.
  if (DcsPresent) {
    if (Cmp < 0) {
      Switch->OemCommand[OEM_COMMAND_NOPAUSE] = 1;
    } else if (Switch->SkipModelCheck) {
      Switch->OemCommand[OEM_COMMAND_NOPAUSE] = 1;
      Switch->OemCommand[OEM_COMMAND_FORCEIT] = 1;
    }
  }
  Name    = (CHAR16 *)AllocateZeroPool (RESELLER_BUFFER_SIZE);
  SysName = (CHAR16 *)AllocateZeroPool (RESELLER_BUFFER_SIZE);
  if ((Name == NULL) || (SysName == NULL)) {
    if (Name != NULL) {
      FreePool (Name);
    }
    if (SysName != NULL) {
      FreePool (SysName);
    }
    return -2;
  }
  // Starts as cancelled, so each way through that gives no explicit consent ends without an
  // update.
  Result = -2;
  Same   = FALSE;
  Ask    = TRUE;
  // Different versions go ahead unasked under NOPAUSE. Equal versions need FORCEIT as well;
  // NOPAUSE alone ends the update here, and without NOPAUSE the user is asked.
  if (Cmp != 0) {
    if (Switch->OemCommand[OEM_COMMAND_NOPAUSE]) {
      Result = 1;
      Ask    = FALSE;
    }
  } else {
    // Reads the flash back, which is only worth doing when the versions are equal. The result
    // decides whether a second question follows the first.
    Same = IsRomContentSame ();
    if (Switch->OemCommand[OEM_COMMAND_FORCEIT] && Switch->OemCommand[OEM_COMMAND_NOPAUSE]) {
      ConsolePrint (u"Flash contents already the same\r\nUpgrade will have no effect.\r\n");
      Result = 1;
      Ask    = FALSE;
    } else if (Switch->OemCommand[OEM_COMMAND_NOPAUSE]) {
      ClearConsole ();
      ConsolePrint (u"Flash contents already the same\r\nUpgrade will have no effect.\r\n");
      FreePool (Name);
      FreePool (SysName);
      return -2;
    }
  }
  if (Ask) {
    if (ReadResellerNames (Name, SysName)) {
      ConsolePrint (u"About to replace %s - %s BIOS.", Name, SysName);
    } else {
      ConsolePrint (u"About to replace Korvel System");
    }
    ConsolePrint (u"\r\nPress 'Y' to replace \"%s\" BIOS with \"%s\" BIOS\r\n", RunningVersion, NewVersion);
    Key = ReadOneKey ();
    if ((Key == u'Y') || (Key == u'y')) {
      Result = 1;
      // Consent to the replacement is not enough when the flash already holds the image: a second
      // key must confirm it, and any other key or no key turns the result back to cancelled.
      if ((Cmp == 0) && Same) {
        ConsolePrint (u"Flash contents already the same\r\nUpgrade will have no effect\r\nPress 'C' to continue anyway\r\n");
        Key = ReadOneKey ();
        if ((Key != u'C') && (Key != u'c')) {
          Result = -2;
        }
      }
    }
    // The flag belongs to the last key read, so it covers a timeout at either question.
    if ((Result < 0) && mKeyTimedOut) {
      // Nobody answered: say so, and do not wait for another key.
      ConsolePrint (u"ERROR: No answer came within %d minutes\r\n", ENGINE_KEY_WAIT_LIMIT_MINUTES);
      ConsolePrint (u"ROM update not performed\r\n");
    } else if (Result < 0) {
      ConsolePrint (u"ERROR: BIOS update cancelled by user\r\nPress any key to exit\r\n");
      ReadOneKey ();
      ClearConsole ();
      ConsolePrint (u"ROM update not performed\r\n");
    }
  }
  FreePool (Name);
  FreePool (SysName);
  return Result;
}

/// The exit trace "CheckNewRomFVPlatformInfo (<status>)".
STATIC
VOID
TraceCheckNewRomExit (
  IN INTN  Result
  )
{
  CHAR16  Text[48];

  UnicodeSPrint (Text, sizeof (Text), u"CheckNewRomFVPlatformInfo (%d)", (INT32)Result);
  TraceExit (Text);
}

// Decides whether the image suits this system. A negative result refuses: an EFI error code, -1
// after the OEM model box or -2 from the OEM confirmation. 0 means the checks passed or did not
// apply, and 1 means the model check was skipped or the OEM user agreed. Switch is changed on the
// OEM path, so later steps see the new values.
INTN
CheckNewRomFVPlatformInfo (
  IN CONST UINT8         *Image,
  IN UINT32              ImageSize,
  IN UINT16              ZapciVersion,
  IN CONST CHAR16        *RunningModel,
  IN CONST CHAR16        *RunningVersion,
  IN FUNCTIONAL_SWITCH   *Switch
  )
{
  BOOLEAN      OemVendor;
  BOOLEAN      DcsPresent;
  CHAR16       NewVersionW[VERSION_TEXT_MAX + 1];
  CHAR8        RunningModelA[VERSION_TEXT_MAX + 1];
  CHAR8        RunningVersionA[VERSION_TEXT_MAX + 1];
  CHAR8        NewModel[VERSION_TEXT_MAX + 1];
  CHAR8        NewVersion[VERSION_TEXT_MAX + 1];
  CHAR16       NewModelW[VERSION_TEXT_MAX + 1];
  UINT32       Offset;
  CONST UINT8  *Bvdt;
  INTN         Index;
  INTN         Result;

  TraceEnter (u"CheckNewRomFVPlatformInfo");
  OemVendor  = IsVendorId (0x1028);
  DcsPresent = FALSE;
  if (OemVendor) {
    DcsPresent = CheckKorvelDcsPlatform ();
    // The OEM path turns the model check on whatever the caller had set, and only REBRAND or
    // FORCETYPE turn it off again.
    Switch->CheckModelName = 1;
    if (Switch->OemCommand[OEM_COMMAND_REBRAND] || Switch->OemCommand[OEM_COMMAND_FORCETYPE]) {
      Switch->CheckModelName = 0;
    }
  }
  // This test stands before the SkipModelCheck exit, so skipping the model check does not skip it.
  // It refuses only when all conditions meet: interface version 0x1806 or later, the anti-theft
  // flag set, neither EC switch on and no marker in the image.
  if ((ZapciVersion >= 0x1806) && GetAntiTheftFlag () && !Switch->UpdateEcWithPercentage && !Switch->UpdateEc &&
      !FindPtaMarker (Image, ImageSize, NULL, NULL)) {
    TraceCheckNewRomExit ((INTN)EFI_NOT_READY);
    return (INTN)EFI_NOT_READY;
  }
  // The OEM path does not leave here, because its confirmation must still run and itself looks at
  // SkipModelCheck.
  if (Switch->SkipModelCheck && !OemVendor) {
    TraceExit (u"CheckNewRomFVPlatformInfo");
    return 1;
  }
  UnicodeStrToAsciiStrS (RunningModel, RunningModelA, sizeof (RunningModelA));
  UnicodeStrToAsciiStrS (RunningVersion, RunningVersionA, sizeof (RunningVersionA));
  if (!Switch->CheckModelName && !Switch->CheckVersion) {
    TraceExit (u"CheckNewRomFVPlatformInfo");
    return 0;
  }
  // These values stay when the image has no '$' before the field: the version then reads <N/A> and
  // the model is empty.
  AsciiStrnCpyS (NewVersion, sizeof (NewVersion), "<N/A>", 5);
  NewModel[0] = 0;
  if ((Image == NULL) || !FindBvdtTable (Image, ImageSize, &Offset)) {
    TraceCheckNewRomExit ((INTN)EFI_INVALID_PARAMETER);
    return (INTN)EFI_INVALID_PARAMETER;
  }
  Bvdt = Image + Offset;
  // The bounds test comes first, so that neither the '$' nor the first character behind it is read
  // outside the image.
  if ((Offset + ENGINE_BVDT_MODEL_OFFSET + 1 < ImageSize) && (Bvdt[ENGINE_BVDT_MODEL_OFFSET] == '$')) {
    CopyBounded (Bvdt + ENGINE_BVDT_MODEL_OFFSET + 1, Image + ImageSize, ENGINE_BVDT_MODEL_CHARS, NewModel);
  }
  if ((Offset + ENGINE_BVDT_VERSION_OFFSET + 1 < ImageSize) && (Bvdt[ENGINE_BVDT_VERSION_OFFSET] == '$')) {
    CopyBounded (Bvdt + ENGINE_BVDT_VERSION_OFFSET + 1, Image + ImageSize, ENGINE_BVDT_VERSION_CHARS, NewVersion);
  }
  AsciiStrToUnicodeStrS (NewModel, NewModelW, VERSION_TEXT_MAX + 1);

  //
  // A running BIOS without a version table names no model or version to
  // compare with. The layout check has then matched the image by the flash
  // device map alone (the same board variant): that is what is left to go
  // by, and refusing here would leave the board no road but its golden chip.
  //
  if (gLayoutMatchedByDeviceMapOnly && !OemVendor) {
    ConsolePrint (u"The running BIOS has no version table: the new image matches its flash device map; model and version are not compared.\r\n");
    LevelPrint (4, u"CheckNewRomFVPlatformInfo (no running version table)\n");
    TraceExit (u"CheckNewRomFVPlatformInfo");
    return 0;
  }

  Result = 0;
  // -1 says that no ini entry was matched; it also stays so when the model check is off, and the
  // range test below then keeps the version read from the image.
  Index  = -1;
  if (Switch->CheckModelName) {
    Result = (INTN)PlatformCmp (Switch, NewModel, RunningModelA, &Index);
    if ((gPlatformIniSettings.PlatformVersionFlag == 1) && (Index >= 0) && (Index < INI_PLATFORM_NAME_COUNT)) {
      // With PlatformVersionFlag set to 1, the ini version at the matched index replaces the one
      // read from the image and is used in all that follows.
      AsciiStrnCpyS (NewVersion, sizeof (NewVersion), gPlatformIniSettings.Version[Index], VERSION_TEXT_MAX);
    }
  }
  // The OEM path ends in this block: the user's answer or the command switches decide, and
  // VersionCmp is not consulted.
  if (OemVendor) {
    if (Switch->CheckModelName && (Result < 0)) {
      ShowModelErrorBox (NewModelW, RunningModel);
      TraceExit (u"CheckNewRomFVPlatformInfo 7");
      return -1;
    }
    AsciiStrToUnicodeStrS (NewVersion, NewVersionW, VERSION_TEXT_MAX + 1);
    Result = OemConfirmation (DcsPresent, RunningVersion, NewVersionW, Switch);
    TraceExit (u"CheckNewRomFVPlatformInfo");
    return Result;
  }
  // A model mismatch keeps its own error code, since the version is compared only after the model
  // was accepted.
  if ((Result >= 0) && Switch->CheckVersion) {
    Result = VersionCmp (Switch, NewVersion, RunningVersionA);
    //
    // The same version text does not prove the same BIOS: an update cut off
    // after its version table landed shows the new version over older
    // blocks. The flash compared with the image decides; an unfinished
    // update is finished instead of refused.
    //
    if ((Result == (INTN)EFI_WRITE_PROTECTED) && !IsFlashHoldingNewImage ()) {
      ConsolePrint (u"The flash does not hold this BIOS completely: the update will complete it.\r\n");
      LevelPrint (4, u"CheckNewRomFVPlatformInfo: same version, flash differs from the image\n");
      Result = 0;
    }
  }
  ShowVersionResult (Result, NewModelW);
  TraceCheckNewRomExit (Result);
  // Positive comparison results become 0, so on this path the caller sees only 0 or an error.
  return (Result < 0) ? Result : 0;
}

// Compares the flash with the new image block by block, over the blocks that would be written.
// FALSE also covers the cases where this cannot be found out: no block table, no image, no memory
// or a failed read. If each block is flagged 1 nothing is compared and the answer is TRUE.
BOOLEAN
IsFlashHoldingNewImage (
  VOID
  )
{
  // Static, so it is shared between calls and the function must not be entered again while it
  // runs.
  STATIC UINT8  Flags[FLASH_BLOCK_TABLE_MAX];
  UINT8         *Block;
  UINT32        Count;
  UINT32        Index;
  UINT32        Base;
  UINT64        At;
  BOOLEAN       Same;

  Count = GetFlashBlockCount ();
  if ((Count == 0) || (Count > FLASH_BLOCK_TABLE_MAX) || (m_pbyNewBiosImage == NULL)) {
    return FALSE;
  }
  //
  // The blocks the flash step would write: those of the chosen regions
  // without the areas the BIOS protects (the flags MarkReservedBlock sets
  // before the flash; they are put back as they were).
  //
  for (Index = 0; Index < Count; Index++) {
    // MarkReservedBlock changes the global table. The flags are saved before it runs, and the
    // loops below leave by break instead of return so that the restore at the end is reached.
    Flags[Index] = BlockTable[Index].Flag;
  }
  MarkReservedBlock ();
  Block = NULL;
  Same  = TRUE;
  Base  = GetRomBaseAddress ();
  SMI_APHookPoint (AP_HOOK_BEFORE_READ);
  for (Index = 0; Same && (Index < Count); Index++) {
    // Flag 1 marks a block the flash step leaves alone, so a difference there says nothing about
    // the update.
    if (BlockTable[Index].Flag == 1) {
      continue;
    }
    At = (UINT64)BlockTable[Index].Address - Base;
    // The flash address becomes an image offset by taking off the ROM base: with a base of
    // FF000000h, the block at FF010000h lies at 10000h. A block below the base would wrap to a
    // huge offset, and one past RomSize would be compared beyond the image.
    if ((BlockTable[Index].Address < Base) || (BlockTable[Index].Size == 0) || (At + BlockTable[Index].Size > RomSize)) {
      Same = FALSE;
      break;
    }
    if (Block == NULL) {
      Block = (UINT8 *)AllocatePool (BlockTable[Index].Size);
      if (Block == NULL) {
        Same = FALSE;
        break;
      }
    }
    if ((SMI_ReadRom (BlockTable[Index].Address, BlockTable[Index].Size, Block) != ZAPCI_SUCCESS) ||
        (CompareMem (Block, m_pbyNewBiosImage + At, BlockTable[Index].Size) != 0)) {
      Same = FALSE;             // a failed read proves nothing: the contents count as different
    }
  }
  if (Block != NULL) {
    FreePool (Block);
  }
  for (Index = 0; Index < Count; Index++) {
    BlockTable[Index].Flag = Flags[Index];
  }
  return Same;
}

// Compares all ROM map areas with attribute bit 0 set against the new image, whatever the block
// flags say. This is the wider question the OEM confirmation asks; IsFlashHoldingNewImage looks
// only at blocks an update would write.
BOOLEAN
IsRomContentSame (
  VOID
  )
{
  WHOLE_ROM_MAP_ITEM  Items[WHOLE_ROM_MAP_ITEM_COUNT];
  UINT8               *Piece;
  UINTN               Index;
  UINT32              Done;
  UINT32              Length;
  UINT32              Base;
  BOOLEAN             Same;

  SetMem (Items, sizeof (Items), 0);
  // A failed map read can prove nothing: the contents count as different.
  if (!SMI_GetWholeRomMap (Items, WHOLE_ROM_MAP_ITEM_COUNT)) {
    return FALSE;
  }
  Piece = (UINT8 *)AllocatePool (0x10000);
  if (Piece == NULL) {
    return FALSE;
  }
  SMI_APHookPoint (AP_HOOK_BEFORE_READ);
  Base = GetRomBaseAddress ();
  Same = TRUE;
  for (Index = 0; Same && (Index < WHOLE_ROM_MAP_ITEM_COUNT); Index++) {
    // An entry with neither address nor size ends the map.
    if ((Items[Index].StartAddress == 0) && (Items[Index].Size == 0)) {
      break;
    }
    if ((Items[Index].Attribute & 1) == 0) {
      continue;
    }
    // Reads in pieces of at most 64 KB, the size of the buffer: an area of 18000h bytes is read as
    // 10000h and then 8000h. The first difference or failed read ends both loops.
    for (Done = 0; Same && (Done < Items[Index].Size); Done += Length) {
      UINT64  At;
      Length = Items[Index].Size - Done;
      if (Length > 0x10000) {
        Length = 0x10000;
      }
      At = (UINT64)Items[Index].StartAddress - Base + Done;
      // The tests run from left to right: the offset is checked before anything is read, and the
      // buffer is compared only after a successful read.
      if ((Items[Index].StartAddress < Base) || (At + Length > RomSize) ||
          (SMI_ReadRom (Items[Index].StartAddress + Done, Length, Piece) != ZAPCI_SUCCESS) ||
          (CompareMem (Piece, m_pbyNewBiosImage + At, Length) != 0)) {
        Same = FALSE;
      }
    }
  }
  FreePool (Piece);
  return Same;
}
