/** @file
  The write and save commands of a shell run.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "FlashEngine.h"
#include "EngineHelpers.h"
#include "EngineLog.h"
#include "FlashEngineFlash.h"
#include "FrontEndPackage.h"
#include "EnginePackage.h"
#include "PlatformIni.h"
#include "CommandLine.h"
#include "VersionCompare.h"
#include "SecureFlash.h"

// The engine's flow tests replace the commands with doubles.
#if defined(PLATFORM_HOST_BUILD)
#define FLASH_COMMAND_REPLACEABLE  __attribute__((weak))
#else
#define FLASH_COMMAND_REPLACEABLE
#endif

// Works in two passes: a call with no buffer asks only for the size, then a second call fills a
// buffer of that size, which goes to FileName. The Bios option chooses the BIOS-only pair of reads
// over the whole-image pair, and both passes must use the same choice, or the buffer would not
// match the data. The buffer belongs to this function and is freed on each path after its
// allocation. In a host build the symbol is weak, so a test can link its own.
FLASH_COMMAND_REPLACEABLE
EFI_STATUS
SaveCurrentRomToFile (
  IN CHAR16  *FileName
  )
{
  EFI_STATUS  Status;
  UINT32      Size;
  UINT8       *Buffer;
  BOOLEAN     BiosOnly;

  TraceEnter (u"SaveCurrentRomToFile");
  BiosOnly = (BOOLEAN)(gCommandLineOptions.Bios != 0);
  Size     = 0;
  Status   = BiosOnly ? GetOnboardBiosOnlyImage (NULL, &Size) : GetOnboardBiosImage (NULL, &Size);
  // A size of 0 reported with success is treated as a failure too: it becomes EFI_DEVICE_ERROR, so
  // that no empty file is written and the caller does not see success.
  if (EFI_ERROR (Status) || (Size == 0)) {
    PrintError (u"Error: Run command - %r\n", EFI_ERROR (Status) ? Status : EFI_DEVICE_ERROR);
    TraceExit (u"SaveCurrentRomToFile (Get ROM size failed)");
    return EFI_ERROR (Status) ? Status : EFI_DEVICE_ERROR;
  }
  Buffer = (UINT8 *)AllocateZeroPoolWithStatus (Size, EfiBootServicesData, &Status);
  if (Buffer == NULL) {
    PrintError (u"Error: Allocate ROM buffer failed - %r\n", Status);
    TraceExit (u"SaveCurrentRomToFile (Allocate buffer failed)");
    return Status;
  }
  ShowBanner (FALSE);
  PrintMessage (u"                           Read current ROM start!\n");
  // Size goes in again by address, and the value it holds after this call is the number of bytes
  // written to the file.
  Status = BiosOnly ? GetOnboardBiosOnlyImage (Buffer, &Size) : GetOnboardBiosImage (Buffer, &Size);
  if (EFI_ERROR (Status)) {
    PrintError (u"Error: Run command - %r\n", Status);
    FreePool (Buffer);
    TraceExit (u"SaveCurrentRomToFile (Read ROM failed)");
    return Status;
  }
  PrintMessage (u"                           Read Progress: Completed  \n");
  // WriteFileAt gives only a yes or no, so a failed write is reported as EFI_DEVICE_ERROR whatever
  // its cause was.
  Status = WriteFileAt (FileName, Buffer, Size) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  FreePool (Buffer);
  TraceExit (EFI_ERROR (Status) ? u"SaveCurrentRomToFile (Write file failed)" : u"SaveCurrentRomToFile");
  return Status;
}

//
// The reseller's system name shown on vendor 1028h platforms in place of the
// model names. Its GUID is not the one the permission rules read the same
// name under (the fifteenth byte is 8Dh here, BDh there).
//
STATIC EFI_GUID  mResellerSysNameDisplayGuid = {
  0xD710A718, 0xC02A, 0x4658, { 0xA0, 0xCE, 0x69, 0x82, 0x0A, 0x7E, 0x8D, 0x24 }
};

// Bytes, not characters: the first read of the variable has room for 128 CHAR16, and a longer
// value takes the pool path in ReadResellerSysName.
#define RESELLER_SYS_NAME_BYTES  256

/// Copies Source into Destination (DISPLAY_NAME_LENGTH characters), cut to
/// fit.
STATIC
VOID
CopyDisplayText (
  OUT CHAR16        *Destination,
  IN  CONST CHAR16  *Source,
  IN  UINTN         SourceChars
  )
{
  UINTN  Index;

  // The limits are tested before Source[Index] is read, so a source that fills its array without a
  // terminator is not read past its end. A NULL source gives an empty string. One place is kept
  // for the terminator written after the loop.
  for (Index = 0; (Source != NULL) && (Index < SourceChars) && (Index + 1 < DISPLAY_NAME_LENGTH) && (Source[Index] != 0); Index++) {
    Destination[Index] = Source[Index];
  }
  Destination[Index] = 0;
}

// The 8-bit counterpart of CopyDisplayText, used for the names held in the platform settings.
// Destination must hold DISPLAY_NAME_LENGTH characters, and the result is terminated even when the
// source is cut.
STATIC
VOID
WidenDisplayText (
  OUT CHAR16       *Destination,
  IN  CONST CHAR8  *Source,
  IN  UINTN        SourceChars
  )
{
  UINTN  Index;

  for (Index = 0; (Index < SourceChars) && (Index + 1 < DISPLAY_NAME_LENGTH) && (Source[Index] != 0); Index++) {
    // The step through UINT8 stops sign extension where CHAR8 is signed: byte E9h becomes 00E9h
    // and not FFE9h.
    Destination[Index] = (CHAR16)(UINT8)Source[Index];
  }
  Destination[Index] = 0;
}

// Makes the 8-bit names PlatformCmp takes. No source size is passed, so Source must end in a
// terminator or hold at least DISPLAY_NAME_LENGTH - 1 characters. Only the low byte of each
// character is kept: 0142h becomes 42h, so text outside the 8-bit range is not preserved.
STATIC
VOID
NarrowDisplayText (
  OUT CHAR8         *Destination,
  IN  CONST CHAR16  *Source
  )
{
  UINTN  Index;

  for (Index = 0; (Index + 1 < DISPLAY_NAME_LENGTH) && (Source[Index] != 0); Index++) {
    Destination[Index] = (CHAR8)Source[Index];
  }
  Destination[Index] = 0;
}

// Fills both outputs with the image's own names first, then replaces them only if PlatformCmp
// finds a matching platform in the settings. An early return therefore still leaves usable,
// terminated text. Both output buffers must hold DISPLAY_NAME_LENGTH characters.
VOID
GetDisplayNames (
  IN  CONST CHAR16  *NewModel,
  IN  CONST CHAR16  *NewVersion,
  OUT CHAR16        *DisplayModel,
  OUT CHAR16        *DisplayVersion
  )
{
  CHAR8       NewModelA[DISPLAY_NAME_LENGTH];
  CHAR8       CurrentModelA[DISPLAY_NAME_LENGTH];
  INTN        Index;
  EFI_STATUS  Status;

  CopyDisplayText (DisplayModel, NewModel, DISPLAY_NAME_LENGTH);
  CopyDisplayText (DisplayVersion, NewVersion, DISPLAY_NAME_LENGTH);
  // Narrowed from the copy just made rather than from NewModel, because that copy is sure to be
  // terminated and to fit.
  NarrowDisplayText (NewModelA, DisplayModel);
  NarrowDisplayText (CurrentModelA, g_sCurrentPlatformInfo.ModelName);
  Index  = -1;
  Status = PlatformCmp (&g_sFunctionalSwitch, NewModelA, CurrentModelA, &Index);
  // The settings arrays are read one place above the index PlatformCmp gives, so the bound is
  // tested on Index + 1: index 0 reads entry 1, and the highest index accepted is
  // INI_PLATFORM_NAME_COUNT - 2. Index starts at -1, so a call that succeeds without setting it
  // counts as no match.
  if (EFI_ERROR (Status) || (Index < 0) || (Index + 1 >= INI_PLATFORM_NAME_COUNT)) {
    return;
  }
  WidenDisplayText (DisplayModel, gPlatformIniSettings.PlatformName[Index + 1], INI_STRING_SIZE);
  // The model name is replaced on any match, the version only when the settings ask for it;
  // otherwise the image's version stays beside the settings' model name.
  if (gPlatformIniSettings.PlatformVersionFlag == 1) {
    WidenDisplayText (DisplayVersion, gPlatformIniSettings.Version[Index + 1], INI_STRING_SIZE);
  }
}

/// The reseller's system name of a vendor 1028h platform; FALSE when the
/// variable is absent or empty.
STATIC
BOOLEAN
ReadResellerSysName (
  OUT CHAR16  *Name
  )
{
  UINT8       Data[RESELLER_SYS_NAME_BYTES];
  UINT8       *Large;
  UINT8       *Source;
  UINTN       Size;
  UINT32      Attributes;
  EFI_STATUS  Status;

  // The runtime table or this service may be absent; that counts as no name, and the caller keeps
  // the model names it has.
  if ((gRT == NULL) || (gRT->GetVariable == NULL)) {
    return FALSE;
  }
  Large  = NULL;
  Source = Data;
  Size   = sizeof (Data);
  Status = gRT->GetVariable ((CHAR16 *)u"EfiR7KResellerSysName", &mResellerSysNameDisplayGuid, &Attributes, &Size, Data);
  // GetVariable has put the needed size into Size by now, so the second call can use a pool buffer
  // of exactly that many bytes. Source follows whichever buffer holds the data.
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Large = (UINT8 *)AllocateZeroPool (Size);
    if (Large == NULL) {
      return FALSE;
    }
    Source = Large;
    Status = gRT->GetVariable ((CHAR16 *)u"EfiR7KResellerSysName", &mResellerSysNameDisplayGuid, &Attributes, &Size, Large);
  }
  // Less than one CHAR16 cannot hold a name. The pool buffer has to be released here as well,
  // since the second read may be the one that failed.
  if (EFI_ERROR (Status) || (Size < sizeof (CHAR16))) {
    FreePoolAndClear ((VOID **)&Large);
    return FALSE;
  }
  // The display text keeps at most 255 characters and its terminator.
  if (Size > (DISPLAY_NAME_LENGTH - 1) * sizeof (CHAR16)) {
    Size = (DISPLAY_NAME_LENGTH - 1) * sizeof (CHAR16);
  }
  // Clearing the whole buffer supplies the terminator, since the variable's data need not contain
  // one. Name must therefore hold DISPLAY_NAME_LENGTH characters.
  SetMem (Name, DISPLAY_NAME_LENGTH * sizeof (CHAR16), 0);
  // An odd size loses its last byte so that no half character is copied: 7 bytes give 6, which is
  // three characters.
  CopyMem (Name, Source, Size & ~(UINTN)1);
  FreePoolAndClear ((VOID **)&Large);
  return (BOOLEAN)(Name[0] != 0);
}

// Text must be a buffer of DISPLAY_NAME_LENGTH characters, as that is the size given to StrCpyS.
STATIC
VOID
NaWhenEmpty (
  IN OUT CHAR16  *Text
  )
{
  if (Text[0] == 0) {
    StrCpyS (Text, DISPLAY_NAME_LENGTH, u"N/A");
  }
}

/// The model, version and build lines of the write command. TRUE when the
/// command ends here (-sb, -sc); *Status is set for a failure.
STATIC
BOOLEAN
ShowModelAndVersion (
  IN  CONST UINT8  *Image,
  IN  UINT32       Size,
  OUT EFI_STATUS   *Status
  )
{
  PLATFORM_INFO  NewInfo;
  CHAR16         CurrentModel[DISPLAY_NAME_LENGTH];
  CHAR16         CurrentVersion[DISPLAY_NAME_LENGTH];
  CHAR16         DisplayModel[DISPLAY_NAME_LENGTH];
  CHAR16         DisplayVersion[DISPLAY_NAME_LENGTH];
  CHAR16         SysName[DISPLAY_NAME_LENGTH];
  BOOLEAN        ShowNew;
  BOOLEAN        ShowCurrent;

  *Status = EFI_SUCCESS;
  // The image is parsed into a local record, and the global g_sNewPlatformInfo is filled only on
  // success. After a failure the global keeps the zeros the write command gave it.
  SetMem (&NewInfo, sizeof (NewInfo), 0);
  *Status = GetPlatformInfoFromImageBuffer (Image, Size, &NewInfo);
  if (!EFI_ERROR (*Status)) {
    CopyMem (&g_sNewPlatformInfo, &NewInfo, sizeof (NewInfo));
  }
  if (EFI_ERROR (*Status)) {
    // FlatForceFlash changes only the wording here; both cases return TRUE with the error in
    // *Status. The trace exit is written in this function for each TRUE return, so the caller must
    // not write a second one.
    if (gCommandLineOptions.FlatForceFlash) {
      PrintError (u"Error: Get target platform info - %r\n", *Status);
      TraceExit (u"AppCmdWriteRomFromFile (Get onboard platform information failed)");
    } else {
      PrintError (u"Error: Get image platform info - %r\n", *Status);
      TraceExit (u"AppCmdWriteRomFromFile (Get image platform information failed)");
    }
    return TRUE;
  }
  LevelPrint (4, u" [Functional Switch]\n Model Name : %d\n Version : %d\n",
              (UINT32)g_sFunctionalSwitch.ShowModelName, (UINT32)g_sFunctionalSwitch.ShowVersion);
  LevelPrint (4, u" [BIOS Control Switch]\n Model Name : %d\n Version : %d\n",
              (UINT32)g_sBiosControlSwitch.bShowModelName, (UINT32)g_sBiosControlSwitch.bShowVersion);
  GetDisplayNames (NewInfo.ModelName, NewInfo.Version, DisplayModel, DisplayVersion);
  LevelPrint (4, u" Display Platform : %d\n Display Version : %d\n",
              (UINT32)g_sFunctionalSwitch.ShowModelName, (UINT32)g_sFunctionalSwitch.ShowVersion);
  // Shown copies: the running BIOS's record stays as it was for the checks.
  CopyDisplayText (CurrentModel, g_sCurrentPlatformInfo.ModelName, PLATFORM_INFO_MODEL_LENGTH);
  CopyDisplayText (CurrentVersion, g_sCurrentPlatformInfo.Version, PLATFORM_INFO_VERSION_LENGTH);
  // The variable is read only on vendor 1028h, since the second test is skipped elsewhere. When a
  // name is found it stands for both the current and the new model, while the versions are left
  // alone.
  if (IsVendorId (0x1028) && ReadResellerSysName (SysName)) {
    StrCpyS (DisplayModel, DISPLAY_NAME_LENGTH, SysName);
    StrCpyS (CurrentModel, DISPLAY_NAME_LENGTH, SysName);
  }
  // Done after the last substitution, so that "N/A" appears only where no source gave any text.
  NaWhenEmpty (CurrentModel);
  NaWhenEmpty (CurrentVersion);
  NaWhenEmpty (DisplayModel);
  NaWhenEmpty (DisplayVersion);

  ShowNew     = (BOOLEAN)(g_sFunctionalSwitch.ShowNewBiosId != 0);
  ShowCurrent = (BOOLEAN)(g_sFunctionalSwitch.ShowCurrentBiosId != 0);
  // The display-only commands end here: TRUE with EFI_SUCCESS makes the caller free the image and
  // return before InitialSmi, so the flash state is never entered for them.
  if (ShowNew || ShowCurrent) {
    if (ShowCurrent) {
      PrintMessage (u"                  Current BIOS Model Name: %s\n", CurrentModel);
    }
    if (ShowNew) {
      PrintMessage (u"                  New     BIOS Model Name: %s\n", DisplayModel);
    }
    if (ShowCurrent) {
      PrintMessage (u"                  Current BIOS Version: %s%s\n", CurrentVersion, g_sCurrentPlatformInfo.OemLabel);
    }
    if (ShowNew) {
      PrintMessage (u"                  New     BIOS Version: %s%s\n", DisplayVersion, NewInfo.OemLabel);
    }
    if (ShowCurrent) {
      PrintMessage (u"                  Current BIOS Build: %s\n", g_sCurrentPlatformInfo.BuildDate);
    }
    if (ShowNew) {
      PrintMessage (u"                  New     BIOS Build: %s\n", NewInfo.BuildDate);
    }
    if (g_sFunctionalSwitch.ShowBuildDateTime) {
      PrintMessage (u"                  Current BIOS Build: %s\n", g_sCurrentPlatformInfo.BuildDate);
      PrintMessage (u"                  New     BIOS Build: %s\n", NewInfo.BuildDate);
    }
    TraceExit (u"AppCmdWriteRomFromFile");
    return TRUE;
  }
  // From here on the lines only inform, and the update goes on. The short display prints a single
  // platform name, taken from the running BIOS, where the full one prints the current and the new
  // name.
  if (g_sFunctionalSwitch.ShowModelName) {
    if (g_sFunctionalSwitch.SummarizeDisplay) {
      PrintMessage (u"        Platform    Name: %s\n", CurrentModel);
    } else {
      PrintMessage (u"                  Current BIOS Model Name: %s\n", CurrentModel);
      PrintMessage (u"                  New     BIOS Model Name: %s\n", DisplayModel);
    }
  }
  if (g_sFunctionalSwitch.ShowVersion) {
    if (g_sFunctionalSwitch.SummarizeDisplay) {
      PrintMessage (u"        Current  Version: %s%s\n", CurrentVersion, g_sCurrentPlatformInfo.OemLabel);
      PrintMessage (u"        Update   Version: %s%s\n", DisplayVersion, NewInfo.OemLabel);
    } else {
      PrintMessage (u"                  Current BIOS Version: %s%s\n", CurrentVersion, g_sCurrentPlatformInfo.OemLabel);
      PrintMessage (u"                  New     BIOS Version: %s%s\n", DisplayVersion, NewInfo.OemLabel);
    }
  }
  if (g_sFunctionalSwitch.ShowBuildDateTime) {
    PrintMessage (u"                  Current BIOS Build: %s\n", g_sCurrentPlatformInfo.BuildDate);
    PrintMessage (u"                  New     BIOS Build: %s\n", NewInfo.BuildDate);
  }
  return FALSE;
}

// Replaces the extension of ToolFile with "hdr", or appends ".hdr" if there is none: "tool.efi"
// and "tool" both give "tool.hdr". Out is set to an empty string before the name is examined, so a
// refusal leaves a terminated result whenever Out has any room.
BOOLEAN
GetHdrFileName (
  IN  CONST CHAR16  *ToolFile,
  OUT CHAR16        *Out,
  IN  UINTN         OutChars
  )
{
  UINTN  Length;
  UINTN  Dot;
  UINTN  Index;

  if ((Out == NULL) || (OutChars == 0)) {
    return FALSE;
  }
  Out[0] = 0;
  if (ToolFile == NULL) {
    return FALSE;
  }
  Length = StrLen (ToolFile);
  Dot    = 0;
  // The last dot wins, so "a.b.efi" becomes "a.b.hdr". The search starts at 1 because 0 means that
  // no dot was found; a name that merely begins with a dot counts as having no extension.
  for (Index = 1; Index < Length; Index++) {
    if (ToolFile[Index] == u'.') {
      Dot = Index;
    }
  }
  // Name up to the dot (kept) and "hdr", or the whole name and ".hdr".
  Index = (Dot != 0) ? Dot + 1 : Length;
  // Counts the kept part, the suffix and the terminator before anything is copied. For "tool.efi"
  // that is 5 + 3 + 1 = 9 characters, for "tool" 4 + 4 + 1 = 9. An empty name is refused.
  if ((Length == 0) || (Index + ((Dot != 0) ? 3 : 4) + 1 > OutChars)) {
    return FALSE;
  }
  CopyMem (Out, ToolFile, Index * sizeof (CHAR16));
  Out[Index] = 0;
  StrCatS (Out, OutChars, (Dot != 0) ? u"hdr" : u".hdr");
  return TRUE;
}

// Saves the image held in the front end's own file: finds the ROM_PACK marker, reads the size from
// the header there, and writes the bytes after the header under the name from GetHdrFileName. The
// output name is made first, so a name that is too long fails before any file is read.
BOOLEAN
WriteHdrFile (
  IN CONST CHAR16  *ToolFile
  )
{
  CHAR16   Name[FRONT_END_APPLICATION_LENGTH + 4];
  VOID     *File;
  UINTN    FileSize;
  UINT32   Offset;
  UINT32   DataSize;
  BOOLEAN  Done;

  TraceEnter (u"WriteHdrFile");
  if (!GetHdrFileName (ToolFile, Name, ARRAY_SIZE (Name))) {
    PrintError (u"Error: HDR file name too long\n");
    TraceExit (u"WriteHdrFile (Name too long)");
    return FALSE;
  }
  File     = NULL;
  FileSize = 0;
  // The front end's file as the package was read: from the current
  // directory, where the ".hdr" file goes too.
  if (!LoadFileToBuffer (ToolFile, &File, &FileSize) || (File == NULL)) {
    TraceExit (u"WriteHdrFile (Read file failed)");
    return FALSE;
  }
  // The whole header must lie inside the file before its size field is read. The sum is made in 64
  // bits, as a 32-bit one could wrap for a high offset and pass the test.
  if (!FindRomPackMarker (File, FileSize, &Offset, NULL) || ((UINT64)Offset + ROM_PACK_HEADER_SIZE > FileSize)) {
    FreePoolAndClear (&File);
    TraceExit (u"WriteHdrFile (ROM_PACK not found)");
    return FALSE;
  }
  // The image size comes from the file: it must lie inside it.
  CopyMem (&DataSize, (UINT8 *)File + Offset + ROM_PACK_DATA_SIZE_AT, sizeof (DataSize));
  if ((UINT64)Offset + ROM_PACK_HEADER_SIZE + DataSize > FileSize) {
    FreePoolAndClear (&File);
    TraceExit (u"WriteHdrFile (Image beyond the file)");
    return FALSE;
  }
  Done = WriteFileAt (Name, (UINT8 *)File + Offset + ROM_PACK_HEADER_SIZE, DataSize);
  FreePoolAndClear (&File);
  TraceExit (Done ? u"WriteHdrFile" : u"WriteHdrFile (Write file failed)");
  return Done;
}

// Looks for a settings block in the image file and passes its text to LoadOption. TRUE means the
// caller may go on, not that settings were found: a file that cannot be read or has no block also
// gives TRUE. FALSE is kept for a block that runs past the file, a failed allocation, or a number
// the settings parser refused.
BOOLEAN
LoadIniFromImageFile (
  IN CONST CHAR16  *FileName
  )
{
  VOID        *File;
  UINTN       FileSize;
  UINT32      Offset;
  UINT32      DataSize;
  CHAR8       *Text;
  UINTN       Length;
  EFI_STATUS  Status;

  TraceEnter (u"LoadIniFromImageFile");
  File     = NULL;
  FileSize = 0;
  if ((FileName == NULL) || !LoadFileToBuffer (FileName, &File, &FileSize) || (File == NULL)) {
    TraceExit (u"LoadIniFromImageFile (No image file)");
    return TRUE;
  }
  if ((FileSize > MAX_UINT32) ||
      !FindImageBlock ((CONST UINT8 *)File, (UINT32)FileSize, "#_QFLASH_INI_IMG", &Offset, &DataSize))
  {
    FreePoolAndClear (&File);
    TraceExit (u"LoadIniFromImageFile (No settings)");
    return TRUE;
  }
  // The text's size comes from the image: it must lie inside the file.
  if ((UINT64)Offset + sizeof (PACKAGE_BLOCK_HEADER) + DataSize > FileSize) {
    LevelPrint (4, u"Settings block of 0x%x bytes beyond the file (0x%x)\n", DataSize, (UINT32)FileSize);
    FreePoolAndClear (&File);
    TraceExit (u"LoadIniFromImageFile (Block beyond the file)");
    return FALSE;
  }
  // The extra zeroed byte terminates the text, which the block itself need not do. DataSize is
  // widened first so that adding 1 cannot wrap in 32 bits.
  Text = (CHAR8 *)AllocateZeroPoolWithStatus ((UINTN)DataSize + 1, EfiBootServicesData, &Status);
  if (Text == NULL) {
    PrintError (u"Error: Allocate ini buffer failed - %r\n", Status);
    FreePoolAndClear (&File);
    TraceExit (u"LoadIniFromImageFile (Allocate buffer failed)");
    return FALSE;
  }
  CopyMem (Text, (UINT8 *)File + Offset + sizeof (PACKAGE_BLOCK_HEADER), DataSize);
  // The text is a separate copy, so the file can go before the settings are parsed.
  FreePoolAndClear (&File);
  Length = DataSize;
  LoadOption (Text, &Length);
  FreePool (Text);
  // LoadOption's result is not used; a bad number is learned from IniNumberError, so this check
  // has to follow the load.
  if (IniNumberError () != NULL) {
    ConsolePrint (u"Error command: %a (Invalid value)\n", IniNumberError ());
    TraceExit (u"LoadIniFromImageFile (Settings refused)");
    return FALSE;
  }
  TraceExit (u"LoadIniFromImageFile");
  return TRUE;
}

// Loads the image, serves the options that end the run early, then takes settings from a secure
// image, shows the versions, enters the flash state, checks the power and runs the update. The
// order matters: whatever can refuse the image or end the command by itself comes before
// InitialSmi. File is owned here and must be freed on every return.
FLASH_COMMAND_REPLACEABLE
EFI_STATUS
AppCmdWriteRomFromFile (
  IN CHAR16   *FileName,
  IN BOOLEAN  Packaged
  )
{
  VOID         *File;
  UINTN        FileSize;
  EFI_STATUS   Status;
  UINT32       Power;
  CONST UINT8  *PackageImage;
  UINT32       PackageImageSize;
  UINT32       RbuOffset;
  UINT32       RbuSize;
  BOOLEAN      HdrBios;
  UINT8        Action;

  TraceEnter (u"AppCmdWriteRomFromFile");
  ZeroMem (&g_sNewPlatformInfo, sizeof (g_sNewPlatformInfo));
  ShowBanner (FALSE);
  if (!g_sFunctionalSwitch.SummarizeDisplay) {
    PrintMessage (u"                           Loading New BIOS Image File: ");
  }
  File     = NULL;
  FileSize = 0;
  if (Packaged) {
    //
    // The image the front end's package carries, as a copy of its own.
    //
    PackageImage = GetPackageRomImage (&PackageImageSize);
    if ((PackageImage != NULL) && (PackageImageSize != 0)) {
      // The exits free File, so it must not point at the package's own image. If the copy fails,
      // FileSize stays 0 and the common check below reports the error.
      File = AllocateCopyPool (PackageImageSize, PackageImage);
      FileSize = (File != NULL) ? PackageImageSize : 0;
    }
  } else if ((FileName == NULL) || !LoadFileToBuffer (FileName, &File, &FileSize)) {
    File = NULL;
  }
  // Later calls take the size as UINT32, so a larger file is refused here; 4 GiB would be cut to 0
  // by the casts.
  if ((File == NULL) || (FileSize == 0) || (FileSize > 0xFFFFFFFFULL)) {
    ConsolePrint (u"ERROR\n");
    FreePoolAndClear (&File);
    TraceExit (u"AppCmdWriteRomFromFile (Read file failed)");
    return EFI_UNSUPPORTED;
  }
  if (!g_sFunctionalSwitch.SummarizeDisplay) {
    PrintMessage (u"Done\n\n");
  }

  if (Packaged) {
    // Only the verdict is used in this function: it sets the RBU flag and decides whether the
    // header file can be saved. The offset and size are required outputs of the call.
    HdrBios = ParseRbuHeader ((CONST UINT8 *)File, (UINT32)FileSize, &RbuOffset, &RbuSize);
    SetRbuImageFlag (HdrBios);
    // This option only extracts the image: the command ends here without flashing, and the console
    // text tells how the save went.
    if (g_sFunctionalSwitch.OemCommand[OEM_COMMAND_WRITEHDRFILE]) {
      if (HdrBios) {
        if (WriteHdrFile (GetApplication ())) {
          PrintMessage (u"File save success!\n");
        } else {
          ConsolePrint (u"File save fail!\n");
        }
      } else {
        ConsolePrint (u"The BIOS in package is not a HDR BIOS.\n");
      }
      FreePoolAndClear (&File);
      TraceExit (u"main (Not HDR BIOS)");
      return EFI_SUCCESS;
    }
  }

  // Writing one protected area replaces the normal update altogether. The called function does its
  // own flashing, so the command returns here with its outcome.
  if (g_sFunctionalSwitch.FlashProtectArea) {
    if (UpdataSpecificProtectBlockByBuffer ((UINT8)g_sFunctionalSwitch.FlashAreaType, (CONST UINT8 *)File, (UINT32)FileSize)) {
      FreePoolAndClear (&File);
      TraceExit (u"AppCmdWriteRomFromFile (Flash specific block successed)");
      return EFI_SUCCESS;
    }
    FreePoolAndClear (&File);
    TraceExit (u"AppCmdWriteRomFromFile (Flash specific block failed)");
    return EFI_UNSUPPORTED;
  }

  // Settings inside the image are used only when none have been loaded before. They are read
  // before the switches below are tested, because those switches may come from them.
  if (IsSecureImageCheck ((CONST UINT8 *)File, (UINT32)FileSize) && !IsIniSettingsLoaded ()) {
    if (!LoadIniFromImageFile (FileName)) {
      ConsolePrint (u"Error: Load settings failed!\n");
      FreePoolAndClear (&File);
      TraceExit (u"AppCmdWriteRomFromFile (Load ini from secure capsule failed)");
      return EFI_UNSUPPORTED;
    }
    // The command line wins over the settings carried in the image.
    MergeCommandLineToSwitch (&g_sFunctionalSwitch, NULL, &gCommandLineOptions);
  }

  if (g_sFunctionalSwitch.NativeMeOnlyImage && IsSecurePlatformCheck ()) {
    // Action is passed by address, so SecureFlashShutDown receives the value it holds after the
    // capsule call, which may no longer be 3.
    Action = 3;
    if (SMI_SecureCapsuleFlash (File, (UINT32)FileSize, &Action)) {
      SecureFlashShutDown (Action);
      FreePoolAndClear (&File);
      TraceExit (u"AppCmdWriteRomFromFile");
      // The value 1 is neither EFI_SUCCESS nor an error: EFI_ERROR tests the top bit, which is
      // clear here. A caller must compare the value to tell this outcome from a plain success.
      return (EFI_STATUS)1;
    }
    ConsolePrint (u"Updata Native Me failed \r\n");
    FreePoolAndClear (&File);
    TraceExit (u"AppCmdWriteRomFromFile (Updata Native Me failed)");
    return EFI_UNSUPPORTED;
  }

  // An EC-only request skips the platform information, so an image without it is not refused here,
  // and this command leaves g_sNewPlatformInfo zeroed.
  if (!gCommandLineOptions.EcOnlyRequest) {
    if (ShowModelAndVersion ((CONST UINT8 *)File, (UINT32)FileSize, &Status)) {
      FreePoolAndClear (&File);
      return Status;
    }
  }

  ConsolePrint (u"\n\n");
  // Once this succeeds the BIOS is in its flash state. Any return added between here and
  // RunShellUpdate has to cancel it with SMI_FlashComplete (TRUE), as the power check does.
  if (!InitialSmi (TRUE)) {
    ConsolePrint (u"Flash interface initial failure! \n");
    FreePoolAndClear (&File);
    TraceExit (u"AppCmdWriteRomFromFile (Init SMI failed)");
    return EFI_UNSUPPORTED;
  }
  GetPowerStatus (&Power);
  if (!CheckPowerStatus (Power)) {
    // The BIOS is in its flash state since InitialSmi: leave it cancelled.
    SMI_FlashComplete (TRUE);
    FreePoolAndClear (&File);
    TraceExit (u"AppCmdWriteRomFromFile (AC DC check failed)");
    return EFI_UNSUPPORTED;
  }
  if (RunShellUpdate ((CONST UINT8 *)File, (UINT32)FileSize)) {
    PrintMessage (g_sFunctionalSwitch.SummarizeDisplay ? u"\n" : u"                           Update Progress: Completed  \n\n");
    Status = EFI_SUCCESS;
  } else {
    Status = EFI_UNSUPPORTED;
  }
  FreePoolAndClear (&File);
  TraceExit (u"AppCmdWriteRomFromFile");
  return Status;
}

// Writes exactly Count characters and no terminator; the caller adds that itself. A NULL buffer is
// left alone.
VOID
FillChar16 (
  OUT CHAR16  *Buffer,
  IN  UINTN   Count,
  IN  CHAR16  Value
  )
{
  UINTN  Index;

  for (Index = 0; (Buffer != NULL) && (Index < Count); Index++) {
    Buffer[Index] = Value;
  }
}

// One column less than an 80-column line. The line buffers have one place more for the terminator.
#define POWER_WARNING_WIDTH  79

// Prints a bar of three lines, blank, text, blank, each filled with spaces to the full width so
// that the background colour covers it. The text is chosen by vendor first, then from
// MessageString3, then the built-in default.
FLASH_COMMAND_REPLACEABLE
VOID
ShowPowerWarning (
  VOID
  )
{
  CHAR16  Line[POWER_WARNING_WIDTH + 1];
  CHAR16  Blank[POWER_WARNING_WIDTH + 1];
  CHAR16  Text[MESSAGE_STRING3_LENGTH + 1];
  UINTN   Length;
  UINTN   Lead;
  UINTN   Index;

  if (g_sFunctionalSwitch.Silent || g_sFunctionalSwitch.SummarizeDisplay) {
    return;
  }
  // A console may leave out any of its services.
  if ((gST != NULL) && (gST->ConOut != NULL) && (gST->ConOut->ClearScreen != NULL)) {
    gST->ConOut->ClearScreen (gST->ConOut);
  }
  if ((gST != NULL) && (gST->ConOut != NULL) && (gST->ConOut->SetAttribute != NULL)) {
    // In the UEFI text attributes this is white on a red background; the 0x0F set at the end is
    // white on black, so later output is not printed in the warning's colours.
    gST->ConOut->SetAttribute (gST->ConOut, 0x4F);
  }
  FillChar16 (Line, POWER_WARNING_WIDTH, u' ');
  Line[POWER_WARNING_WIDTH] = 0;
  FillChar16 (Blank, POWER_WARNING_WIDTH, u' ');
  Blank[POWER_WARNING_WIDTH] = 0;
  if (IsVendorId (0x1179)) {
    // The copy also writes a terminator, which replaces the spaces filled in above. The literal
    // carries its own padding for this reason: a shorter one would end the coloured line early.
    StrCpyS (Line, POWER_WARNING_WIDTH + 1, u"     Do Not Remove the AC Power and Turn Off Computer During BIOS Flashing!    ");
  } else if (g_sFunctionalSwitch.MessageString3[0] != 0) {
    for (Length = 0; (Length < MESSAGE_STRING3_LENGTH) && (g_sFunctionalSwitch.MessageString3[Length] != 0); Length++) {
      Text[Length] = (CHAR16)(UINT8)g_sFunctionalSwitch.MessageString3[Length];
    }
    // The line holds 79 characters: a longer text is cut there.
    if (Length > POWER_WARNING_WIDTH) {
      Length = POWER_WARNING_WIDTH;
    }
    // Centres the text over the spaces already in Line. A text of 20 characters gets Lead = (79 -
    // 20) / 2 = 29 and fills columns 29 to 48, leaving 30 spaces on its right. Text has no
    // terminator; Length alone bounds the copy.
    Lead = (POWER_WARNING_WIDTH - Length) / 2;
    for (Index = 0; Index < Length; Index++) {
      Line[Lead + Index] = Text[Index];
    }
  } else {
    StrCpyS (Line, POWER_WARNING_WIDTH + 1, u"                       Please do not remove the AC power!                      ");
  }
  PrintError (u"%s\n%s\n%s", Blank, Line, Blank);
  if ((gST != NULL) && (gST->ConOut != NULL) && (gST->ConOut->SetCursorPosition != NULL)) {
    // Sets a fixed place for what follows, column 0 of row 6 counted from 0, wherever the warning
    // left the cursor.
    gST->ConOut->SetCursorPosition (gST->ConOut, 0, 6);
  }
  if ((gST != NULL) && (gST->ConOut != NULL) && (gST->ConOut->SetAttribute != NULL)) {
    gST->ConOut->SetAttribute (gST->ConOut, 0x0F);
  }
}

/// Reads the CHAR16 hexadecimal number of an extra-data value.
STATIC
UINT32
ParseHexValue (
  IN CONST CHAR16  *Text
  )
{
  UINT32  Value;
  CHAR16  C;

  // Leading blanks and one 0x prefix are skipped, then digits are taken up to the first other
  // character, the terminator included. " 0x1Fz" gives 1Fh, and text without a digit gives 0.
  while ((*Text == u' ') || (*Text == u'\t')) {
    Text++;
  }
  if ((Text[0] == u'0') && ((Text[1] == u'x') || (Text[1] == u'X'))) {
    Text += 2;
  }
  Value = 0;
  for (;; Text++) {
    C = *Text;
    if ((C >= u'0') && (C <= u'9')) {
      // Each digit moves the earlier ones up four bits, so only the last eight count: "123456789"
      // gives 23456789h.
      Value = (Value << 4) | (UINT32)(C - u'0');
    } else if ((C >= u'a') && (C <= u'f')) {
      Value = (Value << 4) | (UINT32)(C - u'a' + 10);
    } else if ((C >= u'A') && (C <= u'F')) {
      Value = (Value << 4) | (UINT32)(C - u'A' + 10);
    } else {
      break;
    }
  }
  return Value;
}

// Turns one extra-data argument into a pool buffer: kind 1 reads the file named by Value, kind 2
// takes the text itself, kinds 3 and 4 a hexadecimal number of 2 or 4 bytes. On TRUE the caller
// owns *Buffer and must free it; on FALSE *Size is 0 and AppCmdQuery frees nothing.
BOOLEAN
GetDataBuffer_Edt (
  IN  UINT8         Kind,
  IN  CONST CHAR16  *Value,
  OUT VOID          **Buffer,
  OUT UINTN         *Size
  )
{
  EFI_STATUS  Status;
  UINT32      Number;
  UINTN       Length;

  *Buffer = NULL;
  *Size   = 0;
  switch (Kind) {
    case 1:
      if (EFI_ERROR (ReadToolFile (Value, Buffer, Size, NULL)) || (*Buffer == NULL)) {
        PrintError (u"Read file failed. (edt command)\n");
        *Size = 0;
        TraceExit (u"GetDataBuffer_Edt (Read file failed)");
        return FALSE;
      }
      return TRUE;
    case 2:
      // The terminator is part of the data sent: "AB" gives (2 + 1) * 2 = 6 bytes.
      Length  = StrLen (Value);
      *Buffer = AllocateZeroPoolWithStatus ((Length + 1) * sizeof (CHAR16), EfiBootServicesData, &Status);
      if (*Buffer == NULL) {
        return FALSE;
      }
      CopyMem (*Buffer, Value, (Length + 1) * sizeof (CHAR16));
      *Size = (Length + 1) * sizeof (CHAR16);
      return TRUE;
    case 3:
    case 4:
      Number  = ParseHexValue (Value);
      *Size   = (Kind == 3) ? 2 : 4;
      *Buffer = AllocateZeroPoolWithStatus (*Size, EfiBootServicesData, &Status);
      if (*Buffer == NULL) {
        *Size = 0;
        return FALSE;
      }
      // Copying from the start of Number takes its low bytes, as UEFI runs little-endian. For kind
      // 3, 12345678h gives the bytes 78h 56h, and the upper half is dropped.
      CopyMem (*Buffer, &Number, *Size);
      return TRUE;
    default:
      TraceExit (u"GetDataBuffer_Edt (Format not support)");
      return FALSE;
  }
}

// The unsigned suffix keeps the division and the remainder in AppCmdQuery unsigned.
#define EXTRA_DATA_SLICE  0x10000U

// Has two separate uses. If extra data was given, each item is sent to the BIOS and the command
// ends; otherwise RunShellUpdate does the query. The file is read only for QueryBvdtMap, so other
// queries pass a NULL image with size 0.
FLASH_COMMAND_REPLACEABLE
EFI_STATUS
AppCmdQuery (
  IN CHAR16  *FilePath
  )
{
  VOID        *File;
  UINTN       FileSize;
  EFI_STATUS  Status;
  UINT32      Index;
  VOID        *Data;
  UINTN       Size;
  UINT32      Slices;
  UINT32      Slice;
  BOOLEAN     Done;

  TraceEnter (u"AppCmdQuery");
  File     = NULL;
  FileSize = 0;
  Status   = EFI_SUCCESS;
  if (g_sFunctionalSwitch.QueryBvdtMap) {
    if ((FilePath == NULL) || EFI_ERROR (ReadToolFile (FilePath, &File, &FileSize, NULL)) || (File == NULL)) {
      ConsolePrint (u"ERROR\n");
      TraceExit (u"AppCmdQuery (Read file failed)");
      return EFI_UNSUPPORTED;
    }
  }
  if (gCommandLineOptions.ExtraDataCount > 0) {
    // Items are sent in the order given, and the first failure ends the command; items already
    // sent are not taken back. The second limit keeps the index inside the option arrays.
    for (Index = 0; (Index < gCommandLineOptions.ExtraDataCount) && (Index < EXTRA_DATA_COUNT); Index++) {
      if (!GetDataBuffer_Edt (gCommandLineOptions.ExtraDataKind[Index], gCommandLineOptions.ExtraDataValue[Index], &Data, &Size)) {
        FreePoolAndClear (&File);
        TraceExit (u"AppCmdQuery (Get Edt Buffer failed)");
        return EFI_UNSUPPORTED;
      }
      // The total size is announced before any data: 0xFF goes with this call, and the slices
      // follow through SMI_OemExtraDataWrite.
      if (!SMI_OemExtraDataComm (gCommandLineOptions.ExtraDataIndex[Index], 0xFF, (UINT32)Size, NULL, 0)) {
        FreePoolAndClear (&Data);
        FreePoolAndClear (&File);
        TraceExit (u"AppCmdQuery (Oem Extra Data Comm failed)");
        return EFI_UNSUPPORTED;
      }
      // Slices of 64 KiB; the number of slices is counted in 8 bits.
      Slices = (UINT32)((UINT8)(Size / EXTRA_DATA_SLICE)) + (((Size % EXTRA_DATA_SLICE) != 0) ? 1 : 0);
      Done   = TRUE;
      for (Slice = 0; Done && (Slice < Slices); Slice++) {
        // The last slice is marked with 0, the ones before it with 0xEF. For 18000h bytes there is
        // one full slice and a remainder, so slice 0 goes with 0xEF and slice 1 with 0. Data and
        // Size stay those of the whole buffer; only the slice number changes.
        Done = SMI_OemExtraDataWrite ((Slice + 1 == Slices) ? 0 : 0xEF, Data, (UINT32)Size, (UINT8)Slice);
      }
      FreePoolAndClear (&Data);
      if (!Done) {
        FreePoolAndClear (&File);
        TraceExit (u"AppCmdQuery (Oem Extra Data Write failed)");
        return EFI_UNSUPPORTED;
      }
    }
    FreePoolAndClear (&File);
    TraceExit (u"AppCmdQuery");
    return Status;
  }
  ShowBanner (FALSE);
  ConsolePrint (u"\n\n");
  Status = RunShellUpdate ((CONST UINT8 *)File, (UINT32)FileSize) ? EFI_SUCCESS : EFI_UNSUPPORTED;
  FreePoolAndClear (&File);
  TraceExit (u"AppCmdQuery");
  return Status;
}

/// A row of the protected-area table of Type that lies inside the part.
STATIC
BOOLEAN
IsSpecificAreaRow (
  IN UINTN   Row,
  IN UINT8   Type,
  IN UINT32  Base
  )
{
  UINT32  Start;
  UINT32  End;

  Start = gProtectAreaTable.Start[Row];
  End   = gProtectAreaTable.End[Row];
  // End is the last byte of the area, hence the + 1. With Base FFFC0000h and RomSize 40000h, an
  // area ending at FFFFFFFFh gives exactly 40000h and is accepted. Start >= Base and End >= Start
  // are tested earlier in the chain, so End - Base cannot go below zero.
  return (BOOLEAN)((gProtectAreaTable.Type[Row] == Type) && (Start != 0) && (End >= Start) && (Start >= Base) &&
                   ((UINT64)End - Base + 1 <= RomSize));
}

// Spreads Buffer over the protected areas of one type, in table order, and flashes only the blocks
// that hold them. The working image m_pbyNewBiosImage must be allocated. Its use is strictly
// ordered: choose the blocks, read them from flash, lay the new bytes over them, then write.
BOOLEAN
UpdataSpecificProtectBlockByBuffer (
  IN UINT8        Type,
  IN CONST UINT8  *Buffer,
  IN UINT32       Size
  )
{
  UINT32  Block;
  UINT32  Part;
  UINT32  Platform;
  UINT32  Base;
  UINT32  Used;
  UINTN   Row;
  UINT32  Index;

  TraceEnter (u"UpdataSpecificProtectBlockByBuffer");
  if ((Buffer == NULL) || (Size == 0) || (m_pbyNewBiosImage == NULL)) {
    TraceExit (u"UpdataSpecificProtectBlockByBuffer (Invalid parameter)");
    return FALSE;
  }
  if (!SMI_GetPlatformRomMap () || !SMI_GetFlashPartInfo (&Part, &Block, BlockTable)) {
    TraceExit (u"UpdataSpecificProtectBlockByBuffer (Get ROM map failed)");
    return FALSE;
  }
  // RomSize has to be set before the rows are tested, since IsSpecificAreaRow and the block check
  // below measure against it.
  RomSize = Part;
  SetBlockCount (GetFlashBlockCount ());
  Base     = GetRomBaseAddress ();
  Platform = 0;
  for (Row = 0; (Row < PROTECT_AREA_ROWS) && (gProtectAreaTable.Type[Row] != ROM_MAP_TYPE_END); Row++) {
    if ((gProtectAreaTable.Type[Row] == Type) && (gProtectAreaTable.Start[Row] != 0) &&
        (gProtectAreaTable.End[Row] >= gProtectAreaTable.Start[Row])) {
      // Start and End are both inside the area: FFFC0000h to FFFC3FFFh adds 4000h.
      Platform += gProtectAreaTable.End[Row] - gProtectAreaTable.Start[Row] + 1;
    }
  }
  LevelPrint (4, u"Type 0x%02x (Image = 0x%x, Platform = 0x%x)\n", (UINTN)Type, Size, Platform);
  // A buffer larger than the areas together is refused before any block flag changes. A smaller
  // one is accepted, and the rest of the areas then keeps what the flash holds.
  if (Platform < Size) {
    TraceExit (u"UpdataSpecificProtectBlockByBuffer (image size too big)");
    return FALSE;
  }
  // Flag 1 leaves a block out and 0 selects it for writing. All are set to 1 first, so flags from
  // an earlier plan cannot add blocks to this one.
  SetAllBlockFlags (1);
  for (Row = 0; (Row < PROTECT_AREA_ROWS) && (gProtectAreaTable.Type[Row] != ROM_MAP_TYPE_END); Row++) {
    if (IsSpecificAreaRow (Row, Type, Base)) {
      SetBlockFlagByAddress (gProtectAreaTable.Start[Row], gProtectAreaTable.End[Row], 0);
    }
  }
  // The blocks written hold more than the areas: what lies around an area
  // is kept as the flash holds it, never taken from a stale working image.
  for (Index = 0; Index < GetFlashBlockCount (); Index++) {
    if ((BlockTable[Index].Flag != 0) || (BlockTable[Index].Size == 0)) {
      continue;
    }
    // The block must lie inside the part before its address becomes an offset into the working
    // image, or the read would land outside that buffer. This must run before the new bytes are
    // copied in, as it would overwrite them. For an area of 1000h bytes in a block of 4000h, the
    // other 3000h come from here.
    if ((BlockTable[Index].Address < Base) || ((UINT64)BlockTable[Index].Address - Base + BlockTable[Index].Size > RomSize) ||
        (SMI_ReadRom (BlockTable[Index].Address, BlockTable[Index].Size, m_pbyNewBiosImage + (BlockTable[Index].Address - Base)) != ZAPCI_SUCCESS))
    {
      TraceExit (u"UpdataSpecificProtectBlockByBuffer (read flash failed)");
      return FALSE;
    }
  }
  Used = 0;
  for (Row = 0; (Row < PROTECT_AREA_ROWS) && (gProtectAreaTable.Type[Row] != ROM_MAP_TYPE_END) && (Used < Size); Row++) {
    UINT32  Start = gProtectAreaTable.Start[Row];
    UINT32  End   = gProtectAreaTable.End[Row];
    UINT32  Length;
    if (!IsSpecificAreaRow (Row, Type, Base)) {
      continue;
    }
    // Used counts the bytes already placed and carries on from area to area. With areas of 3000h
    // and 2000h and a buffer of 4000h, the first takes 3000h and the second 1000h; the last 1000h
    // of the second area stays as read from flash.
    Length = End - Start + 1;
    // The buffer may be smaller than the areas: copy only what it holds.
    if (Length > Size - Used) {
      Length = Size - Used;
    }
    CopyMem (m_pbyNewBiosImage + (Start - Base), Buffer + Used, Length);
    Used += Length;
  }
  // No image is passed, because the data to write has already been put together in
  // m_pbyNewBiosImage.
  if (!RunNormalFlash (NULL, 0)) {
    TraceExit (u"UpdataSpecificProtectBlockByBuffer (flash failed)");
    return FALSE;
  }
  TraceExit (u"UpdataSpecificProtectBlockByBuffer");
  return TRUE;
}
