/** @file
  The two main entry points: the run started from the shell and the run the
  BIOS starts after a secure-flash reset.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "FlashEngine.h"
#include "FunctionalSwitch.h"
#include "CommandLine.h"
#include "PlatformIni.h"
#include "EngineHelpers.h"
#include "EngineInterfaces.h"
#include "EngineLog.h"
#include "EnginePackage.h"
#include "EngineInit.h"
#include "FrontEndPackage.h"

// Runs the engine from start to finish, either from shell arguments or from the settings and
// payloads packed in the image. ShellFlashMain layers defaults, settings and command line options,
// checks them against the platform's support answer, and then saves, queries or writes the ROM.
// UefrOderuMain takes no arguments: it updates the ME alone or loads the embedded or stored
// settings and calls AppSecureUpdate. Both share the support answer in mSupportInfo, and both
// refuse settings with bad numbers before using them. The static buffers keep their contents
// between runs, so a shell run clears them before parsing.
#define ENGINE_FULL_PATH_CHARS  512

//
// Work buffers of a shell run, cleared at its start.
//
STATIC CHAR16  mBadToken[COMMAND_LINE_BAD_TOKEN_CHARS];
STATIC CHAR16  mCommandLineText[COMMAND_LINE_TEXT_CHARS];
STATIC CHAR16  mCommandFileName[COMMAND_LINE_FILE_NAME_CHARS];
STATIC CHAR16  mImageFileName[COMMAND_LINE_FILE_NAME_CHARS];
STATIC CHAR16  mFullPath[ENGINE_FULL_PATH_CHARS];

//
// The support answer of the current run; its filter data is a pool copy
// that the run frees when it ends.
//
STATIC ZAPCI_SUPPORT_INFO  mSupportInfo;

// The support answer carries the address as an integer, hence the cast. The pointer is borrowed
// and becomes invalid once ReleaseSupportInfo runs.
STATIC
UINT8 *
FilterData (
  VOID
  )
{
  return (UINT8 *)(UINTN)mSupportInfo.FilterData;
}

STATIC
VOID
ReleaseSupportInfo (
  VOID
  )
{
  VOID  *Data;

  // FreePoolAndClear can clear only this local copy. Zeroing the whole structure afterwards drops
  // the stale address, so releasing again does not free the same buffer twice.
  Data = (VOID *)(UINTN)mSupportInfo.FilterData;
  FreePoolAndClear (&Data);
  SetMem (&mSupportInfo, sizeof (mSupportInfo), 0);
}

STATIC
INT32
QuerySupport (
  VOID
  )
{
  INT32  Result;

  // Frees the filter data of an earlier query, whose address the new answer would otherwise
  // overwrite.
  ReleaseSupportInfo ();
  // Preset to a nonzero value, so a status the call never wrote differs from the zero left by the
  // release.
  mSupportInfo.Status = 0xFF;
  Result              = SMI_IsSupport (&mSupportInfo);
  if (Result != 1) {
    PrintError (u"Platform not support! %d, %d", (UINT32)mSupportInfo.MajorVersion, (UINT32)mSupportInfo.MinorVersion);
  }
  return Result;
}

//
// The pause after an error when -ep was given: through PrintError, or as a
// plain console print.
//
STATIC
VOID
PauseOnError (
  IN BOOLEAN  PrintedForm
  )
{
  // The flag comes from the parsed command line, so errors before ParseArguments has run could not
  // honour it.
  if (!gCommandLineOptions.PauseOnError) {
    return;
  }
  if (PrintedForm) {
    ConsolePrint (u"Error occurred, press any key to exit.\r\n");
  } else {
    PrintError (u"Error occurred, press any key to exit.\r\n");
  }
  WaitForKey (NULL);
}

// Every return of ShellFlashMain passes through here, so the support data is freed and the secrets
// are wiped on success and failure alike. A new return path must do the same.
STATIC
BOOLEAN
ShellFlashEnd (
  IN BOOLEAN  Result
  )
{
  ReleaseSupportInfo ();
  //
  // The run no longer needs the password given on its command line.
  //
  WipeSettingsSecrets ();
  TraceExit (Result ? u"ShellFlashMain" : u"ShellFlashMain (fail)");
  return Result;
}

//
// A settings text with a numeric key out of its range (or not a number)
// stops the run before anything is done with it: TRUE after saying which.
//
STATIC
BOOLEAN
IniRefused (
  VOID
  )
{
  CONST CHAR8  *Bad = IniNumberError ();

  if (Bad == NULL) {
    return FALSE;
  }
  ConsolePrint (u"Error command: %a (Invalid value)\n", Bad);
  return TRUE;
}

//
// Loads a settings file of the current directory; a missing file loads as
// an empty text so every key keeps its default.
//
STATIC
VOID
LoadSettingsFile (
  IN CONST CHAR16  *Name
  )
{
  VOID   *Text;
  UINTN  Size;

  Text = NULL;
  Size = 0;
  // The outputs are set again after a failed load, so LoadOption sees NULL and 0 whatever the
  // loader left in them.
  if (!LoadFileToBuffer (Name, &Text, &Size)) {
    Text = NULL;
    Size = 0;
  }
  LoadOption ((CHAR8 *)Text, &Size);
  FreePoolAndClear (&Text);
}

BOOLEAN
EFIAPI
ShellFlashMain (
  VOID
  )
{
  CHAR16      Refused[FILTER_REFUSED_OPTION_CHARS];
  BOOLEAN     Packaged;
  UINTN       IniSize;
  CHAR8       *IniText;
  EFI_STATUS  Status;

  TraceEnter (u"ShellFlashMain");
  SMI_APHookPoint (AP_HOOK_TOOL_START);
  // Options, settings and switches outlive a run, so all three go back to their defaults before
  // anything is layered on top.
  ResetCommandLineOptions (&gCommandLineOptions);
  SetIniDefaults ();
  InitialFunctionalSwitch (FALSE);

  if ((gEngineArgc == 0) || (gEngineArgv == NULL) || (gEngineArgv[0] == NULL)) {
    //
    // No argument vector (never set, or freed by EndProgram of an earlier run).
    //
    ConsolePrint (u"Error: no command line arguments\r\n");
    return ShellFlashEnd (FALSE);
  }
  if (!EnsureWorkBuffers ()) {
    return ShellFlashEnd (FALSE);
  }

  SetApplication (gEngineArgv[0]);
  ClearIniInVariable ();

  // The flag covers only this first status call and has to be cleared on both the failing and the
  // succeeding path.
  SetPackageLoadingFlag (TRUE);
  if (!SetPackageStatus ()) {
    SetPackageLoadingFlag (FALSE);
    return ShellFlashEnd (FALSE);
  }
  SetPackageLoadingFlag (FALSE);
  // Read once after the package status is set. The answer decides how arguments are parsed, where
  // settings come from and how the image is written.
  Packaged = IsPackaged ();
  if (Packaged) {
    //
    // "-extrfd" and its directory are taken (and blanked) before the
    // option parser sees the arguments; the extraction runs once the
    // package's settings are loaded.
    //
    CheckExtractCommand (gEngineArgc, gEngineArgv);
  }

  // Without this, a file name from an earlier run could be taken as this run's image when the new
  // command line names none.
  ZeroMem (mBadToken, sizeof (mBadToken));
  ZeroMem (mCommandLineText, sizeof (mCommandLineText));
  ZeroMem (mCommandFileName, sizeof (mCommandFileName));
  ZeroMem (mImageFileName, sizeof (mImageFileName));
  ZeroMem (mFullPath, sizeof (mFullPath));

  if (!ParseArguments (gEngineArgc, gEngineArgv, Packaged, GetPackageOptions (), mCommandFileName, mCommandLineText, mBadToken)) {
    ConsolePrint (u"Error command: %s (Invalid command)\n", mBadToken);
    return ShellFlashEnd (FALSE);
  }
  // This first merge makes the command line's silent option count for the text mode choice just
  // below. The merge is repeated later, after the settings are loaded.
  MergeCommandLineToSwitch (&g_sFunctionalSwitch, &g_sBiosControlSwitch, &gCommandLineOptions);

  if (!g_sFunctionalSwitch.Silent) {
    SelectTextMode80x25 ();
  }

  if (Packaged) {
    PrintMessage (u"\r\n Start Reading File");
    if (!SetPackageStatus ()) {
      return ShellFlashEnd (FALSE);
    }
  }

  SMI_OEMODMCustomization ();

  if (Packaged) {
    // Only a package that carries settings loads them; without them no
    // text is kept and the BIOS control switches decide the checks.
    IniSize = 0;
    IniText = GetPackageIniText (&IniSize);
    if (IniText != NULL) {
      LoadOption (IniText, &IniSize);
    }
    if (IniRefused ()) {
      return ShellFlashEnd (FALSE);
    }
    if (IsExtractRequested ()) {
      FuncCommand_extrfd (gEngineArgv[0]);
      return ShellFlashEnd (FALSE);
    }
  } else {
    LoadSettingsFile (u"platform.ini");
    // Set even when platform.ini was missing, because LoadSettingsFile then loads an empty text
    // instead of failing.
    SetIniSettingsLoaded (TRUE);
    if (IniRefused ()) {
      return ShellFlashEnd (FALSE);
    }
  }

  // The answer also brings the filter data that the settings check, the argument check and the
  // usage text need, so it has to come before all three.
  if (QuerySupport () != 1) {
    return ShellFlashEnd (FALSE);
  }

  if (ProcessMultiFd (&g_sFunctionalSwitch)) {
    //
    // The chosen entry's settings file goes on top; a file that cannot be
    // read changes nothing.
    //
    VOID   *Text = NULL;
    UINTN  Size  = 0;
    if (IsStrEmpty (g_sFunctionalSwitch.MFDFileIni)) {
      LevelPrint (4, u"Multi-FD entry names no settings file\n");
    } else if (LoadFileToBuffer (g_sFunctionalSwitch.MFDFileIni, &Text, &Size)) {
      LoadOption ((CHAR8 *)Text, &Size);
      FreePoolAndClear (&Text);
      // Checked again because the entry's own file may bring a bad number that the first settings
      // did not have.
      if (IniRefused ()) {
        return ShellFlashEnd (FALSE);
      }
    } else {
      LevelPrint (4, u"Multi-FD settings file %s not loaded\n", g_sFunctionalSwitch.MFDFileIni);
    }
  }

  // Runs after the last LoadOption of this function, so the filter works on the combined settings
  // and no later load here replaces its result.
  ChkFilterTblIni (FilterData (), mSupportInfo.FilterSize, &g_sFunctionalSwitch, &gPlatformIniSettings);

  // The file matched by Multi-FD is only the starting choice. If it is A.fd and the command line
  // names B.fd, the copy below leaves B.fd. With Multi-FD enabled and no match, the run ends
  // before the command line's name is considered.
  if (!Packaged && g_sFunctionalSwitch.EnableMultiFd) {
    if (IsStrEmpty (g_sFunctionalSwitch.MFDFileBios)) {
      ShowBanner (FALSE);
      ConsolePrint (u"No match file in Multi-FD.\n");
      return ShellFlashEnd (FALSE);
    }
    if (!StrCopyBounded (mImageFileName, ARRAY_SIZE (mImageFileName), g_sFunctionalSwitch.MFDFileBios)) {
      ConsolePrint (u"Error: Multi-FD file name is too long\n");
      return ShellFlashEnd (FALSE);
    }
  }
  if (!IsStrEmpty (mCommandFileName)) {
    // Both buffers have the same size, so a terminated command line name always fits and the
    // result needs no check.
    StrCopyBounded (mImageFileName, ARRAY_SIZE (mImageFileName), mCommandFileName);
  }
  // The options keep a pointer to the static buffer, not to a local one, so it remains valid after
  // this function returns.
  gCommandLineOptions.ImageFileName = mImageFileName;

  ZeroMem (Refused, sizeof (Refused));
  if (!ChkFilterTblArgv (FilterData (), mSupportInfo.FilterSize, mCommandLineText, Refused)) {
    ShowBanner (FALSE);
    ConsolePrint (u"Error command: %s (Not supports on current platform)\n\n", Refused);
    PauseOnError (FALSE);
    return ShellFlashEnd (FALSE);
  }

  SetVendorId (g_sFunctionalSwitch.VendorID);

  if (!InitialPlatformInfo ()) {
    ShowBanner (FALSE);
    PrintError (u"Get Platform Information Fail.\n");
    PauseOnError (FALSE);
    return ShellFlashEnd (FALSE);
  }
  // Puts the command line back on top of everything that the settings files, the filter and the
  // platform query may have changed since the first merge.
  MergeCommandLineToSwitch (&g_sFunctionalSwitch, &g_sBiosControlSwitch, &gCommandLineOptions);

  // Tested only after the second merge, when both the request and the permission have their final
  // values.
  if (g_sFunctionalSwitch.FlashAllWithProtectArea && !g_sFunctionalSwitch.AllowAlp) {
    LevelPrint (0, u"BIOS not allow ALP feature!\n");
    ConsolePrint (u"Error command: %s (Invalid command)\n", u"-alp");
    ConsolePrint (u"BIOS not allow ALP feature!\n");
    PauseOnError (TRUE);
    return ShellFlashEnd (FALSE);
  }

  // Help waits until here because the usage text is built with the platform's filter data. It
  // counts as a successful run.
  if (gCommandLineOptions.Help) {
    ShowBanner (FALSE);
    DisplayUsage (FilterData (), mSupportInfo.FilterSize);
    return ShellFlashEnd (TRUE);
  }

  ShowPowerWarning ();

  if (!IsStrEmpty (mImageFileName)) {
    // The full path is passed only to the query below, but a name that cannot be turned into a
    // path ends saving and writing as well.
    if (!BuildPath (mFullPath, ARRAY_SIZE (mFullPath), mImageFileName)) {
      PauseOnError (TRUE);
      return ShellFlashEnd (FALSE);
    }
  }

  // Saving takes precedence over the query options. A write happens only when a file name is given
  // and none of the five map options is set; without a name the run falls back to a query with an
  // empty path.
  if (gCommandLineOptions.SaveRom) {
    if (IsStrEmpty (mImageFileName)) {
      ConsolePrint (u"no FileName input");
      PauseOnError (TRUE);
      return ShellFlashEnd (FALSE);
    }
    Status = SaveCurrentRomToFile (mImageFileName);
  } else if (IsStrEmpty (mImageFileName) || gCommandLineOptions.QueryProtectMap || gCommandLineOptions.QueryPrivateMap ||
             gCommandLineOptions.QueryBvdtMap || gCommandLineOptions.QueryRegionMap || gCommandLineOptions.QueryWholeRomMap)
  {
    Status = AppCmdQuery (mFullPath);
  } else {
    Status = AppCmdWriteRomFromFile (mImageFileName, Packaged);
  }

  // Compares with EFI_SUCCESS instead of using EFI_ERROR, so a warning status also counts as a
  // failure.
  if (Status != EFI_SUCCESS) {
    PauseOnError (TRUE);
    return ShellFlashEnd (FALSE);
  }
  return ShellFlashEnd (TRUE);
}

BOOLEAN
EFIAPI
UefrOderuMain (
  VOID
  )
{
  CONST UINT8  *MeData;
  CONST UINT8  *OemIdData;
  UINT32       BiosSize;
  UINT32       MeSize;
  UINT32       OemIdSize;
  CHAR8        *IniCopy;
  UINTN        IniSize;
  BOOLEAN      Result;
  BOOLEAN      Refused;

  TraceEnter (u"UefrOderuMain");
  SMI_APHookPoint (AP_HOOK_TOOL_START);
  SetIniDefaults ();
  InitialFunctionalSwitch (FALSE);

  // The sizes need no initial value, because GetPackageData fills them even for an empty slot.
  GetPackageData (PackageSlotBios, &BiosSize);
  MeData    = GetPackageData (PackageSlotMe, &MeSize);
  OemIdData = GetPackageData (PackageSlotOemId, &OemIdSize);
  // A package with ME data but no BIOS data is handled completely here, before any buffers or
  // settings are prepared.
  if ((BiosSize == 0) && (MeSize != 0)) {
    LevelPrint (4, u"Update Native ME only\r\n");
    // The OEM id is passed only when its block holds at least 16 bytes; a 12-byte block, for
    // example, is passed as NULL.
    if (!UpdateNativeMe ((VOID *)MeData, MeSize, (OemIdSize >= 16) ? (VOID *)OemIdData : NULL)) {
      TraceExit (u"UefrOderuMain(Update Native ME failed)");
      return FALSE;
    }
    TraceExit (u"UefrOderuMain(Update Native ME Only)");
    return TRUE;
  }

  if (!EnsureWorkBuffers ()) {
    TraceExit (u"UefrOderuMain (allocate work buffers fail)");
    return FALSE;
  }

  IniCopy = NULL;
  IniSize = 0;
  if (!GetEmbeddedIniCopy (&IniCopy, &IniSize)) {
    TraceExit (u"UefrOderuMain (GetEmbeddedIniCopy fail)");
    return FALSE;
  }
  CheckLoadOption (IniCopy, &IniSize);
  Refused = IniRefused ();
  // Settings stored in the variable come first, and the embedded text is loaded only when they are
  // not available.
  if (!Refused && !LoadOptionFromVariable ()) {
    LoadOption (IniCopy, &IniSize);
  }
  // Checks whichever source was loaded last. If the first check already refused, the short circuit
  // skips the second call and the message is printed once.
  if (Refused || IniRefused ()) {
    FreePoolAndClear ((VOID **)&IniCopy);
    TraceExit (u"UefrOderuMain (settings refused)");
    return FALSE;
  }
  if (!g_sFunctionalSwitch.Silent) {
    SelectTextMode80x25 ();
  }
  FreePoolAndClear ((VOID **)&IniCopy);

  SMI_OEMODMCustomization ();

  if (QuerySupport () != 1) {
    ReleaseSupportInfo ();
    TraceExit (u"UefrOderuMain (SMI_IsSupport fail)");
    return FALSE;
  }
  // Nothing later in this run reads the filter data, so it is released as soon as the platform is
  // known to be supported.
  ReleaseSupportInfo ();

  if (!InitialPlatformInfo ()) {
    TraceExit (u"UefrOderuMain (InitialPlatformInfo fail)");
    return FALSE;
  }
  ShowPowerWarning ();

  Result = AppSecureUpdate ();
  WipeSettingsSecrets ();
  TraceExit (Result ? u"UefrOderuMain" : u"UefrOderuMain (AppSecureUpdate fail)");
  return Result;
}

// Called by FlashEngineResetModuleState. The support data must go through ReleaseSupportInfo,
// because zeroing the structure alone would lose its pool buffer.
VOID
ResetMainState (
  VOID
  )
{
  ReleaseSupportInfo ();
  ZeroMem (mBadToken, sizeof (mBadToken));
  ZeroMem (mCommandLineText, sizeof (mCommandLineText));
  ZeroMem (mCommandFileName, sizeof (mCommandFileName));
  ZeroMem (mImageFileName, sizeof (mImageFileName));
  ZeroMem (mFullPath, sizeof (mFullPath));
}
