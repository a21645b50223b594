/** @file
  The shell front end's package blocks: packaged mode, the argument list of
  the package, its settings text, the extraction of its ROM files and of
  its named resources.

  Every offset and size read from a block is checked against the block and
  the file (in 64 bits) before it is used; a damaged block is refused with
  a message. File names carried by the package become paths only when they
  are plain names of one directory.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/PrintLib.h>

#include "FlashEngine.h"
#include "EngineHelpers.h"
#include "EngineInterfaces.h"
#include "EngineLog.h"
#include "PlatformIni.h"
#include "FrontEndPackage.h"

//
// The flow tests of the main entry points put doubles of the package's
// entry points in place: weak in the host build only.
//
#if defined(PLATFORM_HOST_BUILD)
#define PACKAGE_REPLACEABLE  __attribute__((weak))
#else
#define PACKAGE_REPLACEABLE
#endif

// Reads the blocks embedded in the front end's own file and hands them out. SetApplication records
// the file name first; SetPackageStatus then loads that file, checks the ROM and settings blocks
// and keeps the results in the static state below, from which the getters serve pointers that stay
// valid until ForgetPackage runs. CheckExtractCommand picks the directory that FuncCommand_extrfd
// writes ROM files into. FuncCommand_extrfd and GetResourceFile each load a copy of the file of
// their own, so they need the recorded name but no earlier SetPackageStatus.
STATIC CHAR16   mApplication[FRONT_END_APPLICATION_LENGTH];
// TRUE once SetPackageStatus has accepted a ROM block; mRomPackOffset and mPackageOptions carry
// meaning only then. A file with just a settings block leaves it FALSE.
STATIC BOOLEAN  mPackaged = FALSE;
// Owned pool buffer holding the file as SetPackageStatus read it. GetPackageRomImage returns a
// pointer into it, so freeing the buffer ends that pointer's life.
STATIC UINT8    *mPackageFile     = NULL;
STATIC UINTN    mPackageFileSize  = 0;
STATIC UINTN    mRomPackOffset    = 0;
STATIC CHAR8    mPackageOptions[ROM_PACK_OPTIONS_LENGTH];
// Owned, decoded copy of the settings text, separate from mPackageFile. It carries a terminator
// that mIniSize does not count.
STATIC CHAR8    *mIniText   = NULL;
STATIC UINTN    mIniSize    = 0;
// Kept without a trailing backslash, because the path builder adds one. Empty means there is no
// usable directory, and the extraction then refuses to run.
STATIC CHAR16   mExtractDirectory[EXTRACT_PATH_LENGTH];
STATIC BOOLEAN  mExtractRequested = FALSE;

// ---------------------------------------------------------------------------
// Small readers
// ---------------------------------------------------------------------------

/// TRUE when Offset + Length lies within Size (no wrap: 64-bit sums).
STATIC
BOOLEAN
RangeFits (
  IN UINT64  Offset,
  IN UINT64  Length,
  IN UINT64  Size
  )
{
  // The first test keeps Size - Offset from wrapping below zero. With Offset 10, Length 5 and Size
  // 12 the second test compares 5 with 2 and refuses.
  return (BOOLEAN)((Offset <= Size) && (Length <= Size - Offset));
}

STATIC
UINT32
Read32At (
  IN CONST UINT8  *Data,
  IN UINTN        Offset
  )
{
  // Block fields sit at odd offsets such as 9 and 13 behind a marker found anywhere in the file,
  // hence the unaligned read. The caller must have checked the range.
  return ReadUnaligned32 ((CONST UINT32 *)(Data + Offset));
}

/// Length of the zero-terminated text at Data[Offset], looked for within
/// Limit bytes; FALSE when no terminator lies within them (or the file).
STATIC
BOOLEAN
TerminatedTextLength (
  IN  CONST UINT8  *Data,
  IN  UINTN        Size,
  IN  UINTN        Offset,
  IN  UINTN        Limit,
  OUT UINTN        *Length
  )
{
  UINTN  Index;

  // Two bounds apply: the field's own width and the end of the file. A terminator just behind the
  // field does not count, so a text can fill at most Limit - 1 characters.
  for (Index = 0; (Index < Limit) && (Offset + Index < Size); Index++) {
    if (Data[Offset + Index] == 0) {
      *Length = Index;
      return TRUE;
    }
  }
  return FALSE;
}

STATIC
VOID
ReportDamagedBlock (
  IN CONST CHAR8  *Block,
  IN CONST CHAR8  *Reason
  )
{
  LevelPrint (0, u"package block %a damaged (%a)\r\n", Block, Reason);
  // mApplication names the file in the message, so the user sees which package is meant.
  ConsolePrint (u"Error: package block %a in %s is damaged (%a)\r\n", Block, mApplication, Reason);
}

BOOLEAN
IsPlainFileName (
  IN CONST CHAR8  *Name
  )
{
  return IsPlainFileNameA (Name, PACKAGE_FILE_NAME_MAX);
}

// ---------------------------------------------------------------------------
// The front end's file
// ---------------------------------------------------------------------------

VOID
SetApplication (
  IN CONST CHAR16  *Argv0
  )
{
  CONST CHAR16  *Name;
  UINTN         Length;
  UINTN         Index;

  // A missing or empty argument keeps the name recorded earlier.
  if ((Argv0 == NULL) || (Argv0[0] == 0)) {
    return;
  }
  Length = StrLen (Argv0);
  Name   = NULL;
  // Searches backwards for the last backslash. The unsigned counter starts at Length - 1, which is
  // at least 0 after the test above, and the lower bound of 2 stops it long before it could wrap.
  for (Index = Length - 1; Index >= 2; Index--) {
    if (Argv0[Index] == '\\') {
      Name = Argv0 + Index + 1;
      break;
    }
  }
  // Only without such a backslash does the first colon count: "fs0:Flash.efi" gives "Flash.efi",
  // while "fs0:\tools\Flash.efi" was already cut behind its last backslash.
  if (Name == NULL) {
    for (Index = 0; Index < Length; Index++) {
      if (Argv0[Index] == ':') {
        Name = Argv0 + Index + 1;
        break;
      }
    }
  }
  if (Name == NULL) {
    Name = Argv0;
  }
  // Both the copy and the appended suffix must fit. Otherwise the name is emptied rather than kept
  // in part, and LoadFrontEndFile then fails instead of opening some other file.
  if (!StrCopyBounded (mApplication, ARRAY_SIZE (mApplication), Name) ||
      ((StrStr (mApplication, u".efi") == NULL) && !StrAppendBounded (mApplication, ARRAY_SIZE (mApplication), u".efi")))
  {
    mApplication[0] = 0;
    LevelPrint (0, u" SetApplication (name too long)\r\n");
    return;
  }
  LevelPrint (0, u" SetApplication (%s)\r\n", mApplication);
}

CONST CHAR16 *
GetApplication (
  VOID
  )
{
  return mApplication;
}

// Drops everything SetPackageStatus gathered, and with it the buffers behind pointers given out by
// the getters. The recorded file name and the extraction request survive, so the package can be
// loaded again.
STATIC
VOID
ForgetPackage (
  VOID
  )
{
  FreePoolAndClear ((VOID **)&mPackageFile);
  FreePoolAndClear ((VOID **)&mIniText);
  mPackageFileSize = 0;
  mIniSize         = 0;
  mRomPackOffset   = 0;
  mPackaged        = FALSE;
  ZeroMem (mPackageOptions, sizeof (mPackageOptions));
}

/// Reads the whole front-end file of the current directory.
STATIC
BOOLEAN
LoadFrontEndFile (
  OUT UINT8  **Buffer,
  OUT UINTN  *Size
  )
{
  *Buffer = NULL;
  *Size   = 0;
  // Without a recorded name there is nothing to open. On success the caller owns the buffer and
  // must free it.
  if (mApplication[0] == 0) {
    return FALSE;
  }
  return LoadFileToBuffer (mApplication, (VOID **)Buffer, Size);
}

/// " -<argument without its first character> " upper-cased into Out;
/// FALSE when it does not fit or holds a character outside printable ASCII.
STATIC
BOOLEAN
BuildArgumentText (
  IN  CONST CHAR16  *Argument,
  OUT CHAR8         *Out,
  IN  UINTN         OutSize
  )
{
  UINTN  Length;
  UINTN  Index;

  Length = StrLen (Argument + 1);
  // The four extra places are the leading space, the dash, the trailing space and the terminator.
  if (Length + 4 > OutSize) {
    return FALSE;
  }
  Out[0] = ' ';
  Out[1] = '-';
  for (Index = 0; Index < Length; Index++) {
    // A space inside an argument has to be refused too: "-a -b" as one argument would become " -A
    // -B " and match two neighbouring entries of the list.
    if ((Argument[1 + Index] < 0x21) || (Argument[1 + Index] > 0x7E)) {
      return FALSE;
    }
    Out[2 + Index] = (CHAR8)Argument[1 + Index];
  }
  // The space on each side makes the later search match whole options. "/bios" and "-bios" both
  // become " -BIOS ", which is not found inside " -BIOSX ".
  Out[2 + Length] = ' ';
  Out[3 + Length] = 0;
  AsciiToUpperN (Out, Length + 3);
  return TRUE;
}

/// Every user argument must be in the package's list of allowed options.
/// The directory that follows "-extrfd" is that option's value, not an
/// option of its own; arguments already taken (blanked) are skipped.
STATIC
BOOLEAN
CheckArgumentsAllowed (
  IN CONST UINT8  *Block
  )
{
  // Room for a leading space, up to 255 characters of list text, a trailing space and the
  // terminator, 258 bytes in all. CheckRomPackBlock has already made sure that the list ends
  // within its 256 bytes.
  CHAR8   Allowed[ROM_PACK_ALLOWED_LENGTH + 3];
  CHAR8   Argument[ROM_PACK_ALLOWED_LENGTH + 4];
  UINTN   Index;
  UINTN   Position;
  UINTN   ExtractAt;

  Allowed[0] = ' ';
  AsciiStrCopyBounded (Allowed + 1, ROM_PACK_ALLOWED_LENGTH, (CONST CHAR8 *)(Block + ROM_PACK_ALLOWED_AT));
  AsciiStrCatS (Allowed, sizeof (Allowed), " ");
  // The list may write options with a slash or a dash. BuildArgumentText writes a dash, so the
  // list is brought to the same form; the loop also leaves the text's length in Position for the
  // upper-casing.
  for (Position = 0; Allowed[Position] != 0; Position++) {
    if (Allowed[Position] == '/') {
      Allowed[Position] = '-';
    }
  }
  AsciiToUpperN (Allowed, Position);

  // MAX_UINTN stands for "no such option" and is tested before ExtractAt + 1 is formed, since that
  // sum would wrap to 0.
  ExtractAt = MAX_UINTN;
  Position  = 0;
  if (IsCommandFound (gEngineArgc, gEngineArgv, u"-extrfd", &Position)) {
    ExtractAt = Position;
  }
  // Starts at 1 because the first argument is the program itself.
  for (Index = 1; Index < gEngineArgc; Index++) {
    if ((gEngineArgv[Index] == NULL) || (gEngineArgv[Index][0] == 0)) {
      continue;
    }
    // Only the directory directly behind the option is exempt. A next argument that begins with a
    // dash is an option and goes through the check; "-extrfd" itself must be in the list as well.
    if ((ExtractAt != MAX_UINTN) && (Index == ExtractAt + 1) && (gEngineArgv[Index][0] != '-')) {
      continue;
    }
    if (!BuildArgumentText (gEngineArgv[Index], Argument, sizeof (Argument)) ||
        (AsciiStrStr (Allowed, Argument) == NULL))
    {
      ConsolePrint (u"Error command: %s (Not supports on current package)\n", gEngineArgv[Index]);
      return FALSE;
    }
  }
  return TRUE;
}

/// Checks the "$ROM_PACK" block at Offset. The image behind the header is
/// checked only when the whole file was read.
STATIC
BOOLEAN
CheckRomPackBlock (
  IN CONST UINT8  *File,
  IN UINTN        Size,
  IN UINTN        Offset
  )
{
  UINTN  Length;

  // The whole 322-byte header has to be present, even during a partial read, because the option
  // texts are read from it at once.
  if (!RangeFits (Offset, ROM_PACK_HEADER_SIZE, Size)) {
    ReportDamagedBlock ("ROM_PACK", "header beyond the file");
    return FALSE;
  }
  // After this check both texts can be used as strings: SetPackageStatus copies the options as 48
  // raw bytes and CheckArgumentsAllowed copies the list.
  if (!TerminatedTextLength (File, Size, Offset + ROM_PACK_OPTIONS_AT, ROM_PACK_OPTIONS_LENGTH, &Length) ||
      !TerminatedTextLength (File, Size, Offset + ROM_PACK_ALLOWED_AT, ROM_PACK_ALLOWED_LENGTH, &Length))
  {
    ReportDamagedBlock ("ROM_PACK", "unterminated option text");
    return FALSE;
  }
  // While the loading flag is set the image may lie behind the part read so far, so its range is
  // not judged here. GetPackageRomImage repeats the test before it gives the image out.
  if (!GetPackageLoadingFlag () &&
      !RangeFits ((UINT64)Offset + ROM_PACK_HEADER_SIZE, Read32At (File, Offset + ROM_PACK_DATA_SIZE_AT), Size))
  {
    ReportDamagedBlock ("ROM_PACK", "image beyond the file");
    return FALSE;
  }
  return TRUE;
}

/// Takes the settings text of the "$INI_PACK" block at Offset. FALSE for a
/// damaged block; a text behind the part read while loading is left for
/// the full read.
STATIC
BOOLEAN
TakeIniPackBlock (
  IN CONST UINT8  *File,
  IN UINTN        Size,
  IN UINTN        Offset
  )
{
  UINT32      DataOffset;
  UINT32      DataSize;
  EFI_STATUS  Status;

  if (!RangeFits (Offset, INI_PACK_HEADER_SIZE, Size)) {
    if (GetPackageLoadingFlag ()) {
      return TRUE;
    }
    ReportDamagedBlock ("INI_PACK", "header beyond the file");
    return FALSE;
  }
  // This block shares the places of its offset and size fields, 9 and 13, with the ROM block, so
  // the same constants serve both. The offset counts from the signature, not from the start of the
  // file.
  DataOffset = Read32At (File, Offset + ROM_PACK_DATA_OFFSET_AT);
  DataSize   = Read32At (File, Offset + ROM_PACK_DATA_SIZE_AT);
  if (!RangeFits ((UINT64)Offset + DataOffset, DataSize, Size)) {
    if (GetPackageLoadingFlag ()) {
      LevelPrint (4, u"settings text lies behind the part read yet\r\n");
      return TRUE;
    }
    ReportDamagedBlock ("INI_PACK", "settings text beyond the file");
    return FALSE;
  }
  // One byte more than the text for the terminator set below. The pointer is stored without
  // freeing an older one, which relies on SetPackageStatus having called ForgetPackage first.
  mIniText = (CHAR8 *)AllocatePoolWithStatus ((UINTN)DataSize + 1, EfiBootServicesData, &Status);
  if (mIniText == NULL) {
    ConsolePrint (u"Error: Allocate ini buffer failed - %r\n", Status);
    return FALSE;
  }
  CopyMem (mIniText, File + Offset + DataOffset, DataSize);
  // The text is stored in an encoded form and is decoded in the private copy, so the file buffer
  // stays as it was read.
  RotateBytesRight ((UINT8 *)mIniText, DataSize);
  mIniText[DataSize] = 0;
  mIniSize           = DataSize;
  SetIniSettingsLoaded (TRUE);
  return TRUE;
}

PACKAGE_REPLACEABLE
BOOLEAN
SetPackageStatus (
  VOID
  )
{
  // Starts by forgetting the previous package, so a failed load leaves no old data behind. A file
  // without either marker is no error: the result is TRUE and IsPackaged stays FALSE. The settings
  // block is evaluated even when there is no ROM block.
  UINT8   *File;
  UINTN   Size;
  UINT32  Offset;

  TraceEnter (u"SetPackageStatus");
  ForgetPackage ();
  if (!LoadFrontEndFile (&File, &Size)) {
    TraceExit (u"SetPackageStatus (LoadFileToBuffer Fail)");
    return FALSE;
  }
  LevelPrint (4, u"Load File %s success\r\n", mApplication);
  // From here on the static state owns the buffer, and ForgetPackage is the one place that frees
  // it on the damaged-block paths below.
  mPackageFile     = File;
  mPackageFileSize = Size;

  if (FindRomPackMarker (File, Size, &Offset, NULL)) {
    LevelPrint (4, u"signature #ROM_PACK found. (0x%x)\r\n", Offset);
    if (!CheckRomPackBlock (File, Size, Offset)) {
      ForgetPackage ();
      TraceExit (u"SetPackageStatus (ROM_PACK damaged)");
      return FALSE;
    }
    mPackaged      = TRUE;
    mRomPackOffset = Offset;
    // The copy takes the whole field with its checked terminator, so GetPackageOptions can return
    // it as a string.
    CopyMem (mPackageOptions, File + Offset + ROM_PACK_OPTIONS_AT, ROM_PACK_OPTIONS_LENGTH);
    // A zero restrict byte means that the package accepts every argument. With a count of 1 there
    // is only the program name and nothing to check.
    if ((File[Offset + ROM_PACK_RESTRICT_AT] != 0) && (gEngineArgc > 1) && (gEngineArgv != NULL)) {
      if (!CheckArgumentsAllowed (File + Offset)) {
        // A refused argument leaves the loaded file and mPackaged in place, unlike a damaged
        // block, and ends before the settings text is taken.
        TraceExit (u"SetPackageStatus (argument not allowed)");
        return FALSE;
      }
    }
  }

  if (FindIniPackMarker (File, Size, &Offset, NULL)) {
    LevelPrint (4, u"signature #INI_PACK found. (0x%x)\r\n", Offset);
    // A block that lies beyond a partial read returns TRUE without a text, so GetPackageIniText
    // can still give NULL after a successful call.
    if (!TakeIniPackBlock (File, Size, Offset)) {
      ForgetPackage ();
      TraceExit (u"SetPackageStatus (INI_PACK damaged)");
      return FALSE;
    }
  }
  TraceExit (u"SetPackageStatus");
  return TRUE;
}

PACKAGE_REPLACEABLE
BOOLEAN
IsPackaged (
  VOID
  )
{
  return mPackaged;
}

PACKAGE_REPLACEABLE
CHAR8 *
GetPackageOptions (
  VOID
  )
{
  // The text stays owned here, and ForgetPackage zeroes it. NULL tells "not packaged" apart from a
  // package with an empty option text.
  return mPackaged ? mPackageOptions : NULL;
}

PACKAGE_REPLACEABLE
CHAR8 *
GetPackageIniText (
  OUT UINTN  *Size
  )
{
  if (Size != NULL) {
    *Size = mIniSize;
  }
  // The caller borrows the text; it is NULL, with a size of 0, when no settings block was taken.
  // The terminator behind it is not part of the size.
  return mIniText;
}

CONST UINT8 *
GetPackageRomImage (
  OUT UINT32  *Size
  )
{
  UINT32  DataSize;

  if (Size != NULL) {
    *Size = 0;
  }
  // The header is tested again along with the state, so the size field below can be read without
  // relying on an earlier check.
  if (!mPackaged || (mPackageFile == NULL) || !RangeFits (mRomPackOffset, ROM_PACK_HEADER_SIZE, mPackageFileSize)) {
    return NULL;
  }
  DataSize = Read32At (mPackageFile, mRomPackOffset + ROM_PACK_DATA_SIZE_AT);
  if (!RangeFits ((UINT64)mRomPackOffset + ROM_PACK_HEADER_SIZE, DataSize, mPackageFileSize)) {
    ReportDamagedBlock ("ROM_PACK", "image beyond the file");
    return NULL;
  }
  if (Size != NULL) {
    *Size = DataSize;
  }
  // The image is taken directly behind the header and the block's data offset field is not
  // consulted, unlike in BlockData.
  return mPackageFile + mRomPackOffset + ROM_PACK_HEADER_SIZE;
}

VOID
FreePackageResources (
  VOID
  )
{
  ForgetPackage ();
}

VOID
ResetFrontEndPackageState (
  VOID
  )
{
  // Besides the package itself, the file name and the extraction choice go, so SetApplication has
  // to run again before anything can be loaded.
  ForgetPackage ();
  ZeroMem (mApplication, sizeof (mApplication));
  ZeroMem (mExtractDirectory, sizeof (mExtractDirectory));
  mExtractRequested = FALSE;
}

// ---------------------------------------------------------------------------
// Arguments
// ---------------------------------------------------------------------------

PACKAGE_REPLACEABLE
BOOLEAN
IsCommandFound (
  IN     UINTN         Argc,
  IN     CHAR16        **Argv,
  IN     CONST CHAR16  *Option,
  IN OUT UINTN         *Index
  )
{
  UINTN  Position;
  UINTN  Length;

  if ((Argv == NULL) || (Option == NULL) || (Index == NULL)) {
    return FALSE;
  }
  // Comparing lengths first makes the match cover the whole argument: "-extrfdx" does not count as
  // "-extrfd". StrnCmpNoCase is used here as TRUE for equal.
  Length = StrLen (Option);
  // The search includes the start position itself, so a caller looking for a second hit must pass
  // the found position plus 1. Without a hit *Index keeps its value.
  for (Position = *Index; Position < Argc; Position++) {
    if ((Argv[Position] != NULL) && (StrLen (Argv[Position]) == Length) && StrnCmpNoCase (Argv[Position], Option, Length)) {
      *Index = Position;
      return TRUE;
    }
  }
  return FALSE;
}

VOID
CheckExtractCommand (
  IN UINTN   Argc,
  IN CHAR16  **Argv
  )
{
  UINTN    Index;
  UINTN    Length;
  CHAR16   *Value;
  BOOLEAN  Fits;

  // Clears the result of an earlier call, so a run without the option reports no request and no
  // directory.
  mExtractRequested = FALSE;
  ZeroMem (mExtractDirectory, sizeof (mExtractDirectory));
  Index = 0;
  if (!IsCommandFound (Argc, Argv, u"-extrfd", &Index)) {
    return;
  }
  mExtractRequested = TRUE;
  Argv[Index][0]    = 0;
  // The current directory is the default and also the prefix of a relative value: "roms\" first
  // becomes ".\roms\" and ends as ".\roms".
  Fits              = StrCopyBounded (mExtractDirectory, ARRAY_SIZE (mExtractDirectory), u".\\");
  if ((Index + 1 < Argc) && (Argv[Index + 1] != NULL) && (Argv[Index + 1][0] != 0) && (Argv[Index + 1][0] != '-')) {
    Value = Argv[Index + 1];
    // A colon marks a path with a volume, which replaces the prefix: "fs0:\roms" is taken as it
    // stands.
    if (StrStr (Value, u":") != NULL) {
      Fits = StrCopyBounded (mExtractDirectory, ARRAY_SIZE (mExtractDirectory), Value);
    } else {
      Fits = StrAppendBounded (mExtractDirectory, ARRAY_SIZE (mExtractDirectory), Value);
    }
    // Blanked only after the copy, since Value points into the argument itself.
    Value[0] = 0;
  }
  if (!Fits) {
    //
    // A directory that does not fit leaves nothing to write into; the
    // extraction then refuses to run.
    //
    mExtractDirectory[0] = 0;
    return;
  }
  Length = StrLen (mExtractDirectory);
  // Removes one closing backslash, because the path is built as directory, backslash, name. Thus
  // "fs0:\" is kept as "fs0:" and gives "fs0:\name" again.
  if ((Length > 0) && (mExtractDirectory[Length - 1] == '\\')) {
    mExtractDirectory[Length - 1] = 0;
  }
}

BOOLEAN
IsExtractRequested (
  VOID
  )
{
  return mExtractRequested;
}

CONST CHAR16 *
GetExtractDirectory (
  VOID
  )
{
  return mExtractDirectory;
}

// ---------------------------------------------------------------------------
// ROM-file extraction
// ---------------------------------------------------------------------------

#define EXTRACT_FILE_MAX  100

// One file to extract. Name and Data point into the loaded file buffer and are not owned, so that
// buffer must outlive the entries.
typedef struct {
  CONST CHAR8  *Name;
  CONST UINT8  *Data;
  UINT32       Size;
} EXTRACT_ENTRY;

STATIC
VOID
ExtractFailed (
  IN CONST CHAR8  *Reason
  )
{
  // Large enough for the longest reason: 19 characters before it, 95 from the caller's 96-byte
  // buffer and the closing bracket make 115.
  CHAR16  Trace[128];

  UnicodeSPrint (Trace, sizeof (Trace), u"FuncCommand_extrfd(%a)", Reason);
  TraceExit (Trace);
  ConsolePrint (u"-extrfd failed(%a)\r\n", Reason);
}

/// The data of a block: Offset + DataOffset, DataSize bytes, all within the file.
STATIC
BOOLEAN
BlockData (
  IN  CONST UINT8  *File,
  IN  UINTN        Size,
  IN  UINTN        Offset,
  OUT EXTRACT_ENTRY  *Entry
  )
{
  // Follows the block's own data offset and fills Data and Size but not Name. The 17-byte header
  // test suffices for the ROM block too, since both fields end at byte 17.
  UINT32  DataOffset;
  UINT32  DataSize;

  if (!RangeFits (Offset, INI_PACK_HEADER_SIZE, Size)) {
    return FALSE;
  }
  DataOffset = Read32At (File, Offset + ROM_PACK_DATA_OFFSET_AT);
  DataSize   = Read32At (File, Offset + ROM_PACK_DATA_SIZE_AT);
  if (!RangeFits ((UINT64)Offset + DataOffset, DataSize, Size)) {
    return FALSE;
  }
  Entry->Data = File + Offset + DataOffset;
  Entry->Size = DataSize;
  return TRUE;
}

/// The extraction path Directory\Name fits its buffer.
STATIC
BOOLEAN
ExtractPathFits (
  IN CONST CHAR8  *Name
  )
{
  // The 1 is the backslash, and the strict comparison leaves room for the terminator: a directory
  // of 300 characters takes a name of 210 (511 in all) but not one of 211.
  return (BOOLEAN)(StrLen (mExtractDirectory) + 1 + AsciiStrLen (Name) < EXTRACT_PATH_LENGTH);
}

/// A file name of a block: zero-terminated, plain, and its path fits.
STATIC
BOOLEAN
BlockFileName (
  IN  CONST UINT8  *File,
  IN  UINTN        Size,
  IN  UINTN        At,
  OUT CONST CHAR8  **Name,
  OUT CONST CHAR8  **Reason
  )
{
  UINTN  Length;

  // The limit is 255 characters plus the terminator. This has to come first, because the checks
  // that follow treat the bytes as a string.
  if (!TerminatedTextLength (File, Size, At, PACKAGE_FILE_NAME_MAX + 1, &Length)) {
    *Reason = "file name not terminated";
    return FALSE;
  }
  *Name = (CONST CHAR8 *)(File + At);
  if (!IsPlainFileName (*Name)) {
    *Reason = "file name is not a plain name";
    return FALSE;
  }
  if (!ExtractPathFits (*Name)) {
    *Reason = "path too long";
    return FALSE;
  }
  return TRUE;
}

/// Creates Directory\Name through the front end and writes Data into it.
STATIC
BOOLEAN
WriteExtractedFile (
  IN  CONST EXTRACT_ENTRY  *Entry,
  OUT CONST CHAR8          **Reason
  )
{
  CHAR16             Path[EXTRACT_PATH_LENGTH];
  EFI_FILE_PROTOCOL  *Handle;
  EFI_STATUS         Status;
  UINTN              Written;

  // Cannot be cut short for a collected entry, as BlockFileName has tested the same directory and
  // name with ExtractPathFits.
  UnicodeSPrint (Path, sizeof (Path), u"%s\\%a", mExtractDirectory, Entry->Name);
  Handle = NULL;
  Status = (gEngineShellOpenFile != NULL) ? gEngineShellOpenFile (Path, &Handle) : EFI_UNSUPPORTED;
  if (EFI_ERROR (Status) || (Handle == NULL)) {
    LevelPrint (4, u"create %s fail - %r\r\n", Path, Status);
    *Reason = "create rom file failed";
    return FALSE;
  }
  // Write takes the wanted size and returns the written one in the same variable. A short count is
  // a failure even when the status reports success, for instance on a full volume.
  Written = Entry->Size;
  Status  = Handle->Write (Handle, &Written, (VOID *)Entry->Data);
  if (EFI_ERROR (Status) || (Written != Entry->Size)) {
    LevelPrint (4, u"write %s fail - %r\r\n", Path, Status);
    Handle->Close (Handle);
    *Reason = "write rom file failed";
    return FALSE;
  }
  Handle->Close (Handle);
  LevelPrint (4, u"extracted %s (0x%x bytes)\r\n", Path, Entry->Size);
  return TRUE;
}

/// Collects every file of the package, each checked, before anything is
/// written. Count gets the number of entries.
STATIC
BOOLEAN
CollectExtractEntries (
  IN  CONST UINT8    *File,
  IN  UINTN          Size,
  OUT EXTRACT_ENTRY  *Entries,
  OUT UINTN          *Count,
  OUT CHAR8          *Reason,
  IN  UINTN          ReasonSize
  )
{
  UINT32       ExtOffset;
  UINT32       RomOffset;
  UINT32       Offset;
  UINT8        FileCount;
  UINTN        Index;
  CONST CHAR8  *Why;

  *Count = 0;
  // The main ROM is described by two blocks: the extra-file block gives its name and the file
  // count, the ROM block gives its data.
  if (!FindExtPackMarker (File, Size, &ExtOffset, NULL)) {
    AsciiStrCpyS (Reason, ReasonSize, "ext_package signature not found");
    return FALSE;
  }
  // The header up to the name takes 14 bytes, which includes the count byte at 13. The name's own
  // range is checked by BlockFileName.
  if (!RangeFits (ExtOffset, EXT_PACK_FILE_NAME_AT, Size)) {
    AsciiStrCpyS (Reason, ReasonSize, "ext_package damaged");
    return FALSE;
  }
  FileCount = File[ExtOffset + EXT_PACK_FILE_COUNT_AT];
  if (!BlockFileName (File, Size, ExtOffset + EXT_PACK_FILE_NAME_AT, &Entries[0].Name, &Why)) {
    AsciiSPrint (Reason, ReasonSize, "ext_package %a", Why);
    return FALSE;
  }
  if (!FindRomPackMarker (File, Size, &RomOffset, NULL)) {
    AsciiStrCpyS (Reason, ReasonSize, "rom signature not found");
    return FALSE;
  }
  if (!BlockData (File, Size, RomOffset, &Entries[0])) {
    AsciiStrCpyS (Reason, ReasonSize, "rom data beyond the file");
    return FALSE;
  }
  *Count = 1;
  // The count includes the main ROM in entry 0, so a count of 3 looks for blocks 1 and 2, and a
  // count of 0 or 1 adds nothing. Each number is searched from the start of the file, so the
  // blocks may stand in any order.
  for (Index = 1; Index < FileCount; Index++) {
    if (!FindRomPackNumberMarker (File, Size, (UINT32)Index, &Offset, NULL)) {
      AsciiSPrint (Reason, ReasonSize, "ext_rom#%02d signature not found", (UINT32)Index);
      return FALSE;
    }
    if (!BlockFileName (File, Size, (UINTN)Offset + ROM_PNN_FILE_NAME_AT, &Entries[Index].Name, &Why)) {
      AsciiSPrint (Reason, ReasonSize, "ext_rom#%02d %a", (UINT32)Index, Why);
      return FALSE;
    }
    if (!BlockData (File, Size, Offset, &Entries[Index])) {
      AsciiSPrint (Reason, ReasonSize, "ext_rom#%02d data beyond the file", (UINT32)Index);
      return FALSE;
    }
    *Count = Index + 1;
  }
  return TRUE;
}

PACKAGE_REPLACEABLE
EFI_STATUS
FuncCommand_extrfd (
  IN CHAR16  *ToolFile
  )
{
  // Works in two passes, collecting and then writing, so a damaged block is found before the first
  // file is created. Each way out reports one trace exit, through ExtractFailed or directly on
  // success.
  UINT8          *File;
  UINTN          Size;
  EXTRACT_ENTRY  *Entries;
  UINTN          Count;
  UINTN          Index;
  CHAR8          Reason[96];
  CONST CHAR8    *Why;
  EFI_STATUS     Status;

  (VOID)ToolFile;
  TraceEnter (u"FuncCommand_extrfd");
  if (mExtractDirectory[0] == 0) {
    ExtractFailed ("extraction directory too long");
    return EFI_INVALID_PARAMETER;
  }
  // Loads the file itself instead of using mPackageFile, so the extraction does not depend on the
  // state of the loaded package.
  if (!LoadFrontEndFile (&File, &Size)) {
    ExtractFailed ("load package into buffer failed");
    return EFI_LOAD_ERROR;
  }
  Entries = (EXTRACT_ENTRY *)AllocateZeroPoolWithStatus (sizeof (EXTRACT_ENTRY) * EXTRACT_FILE_MAX, EfiBootServicesData, &Status);
  if (Entries == NULL) {
    FreePoolAndClear ((VOID **)&File);
    ExtractFailed ("out of memory");
    return Status;
  }
  Status = EFI_SUCCESS;
  if (!CollectExtractEntries (File, Size, Entries, &Count, Reason, sizeof (Reason))) {
    ExtractFailed (Reason);
    Status = EFI_NOT_FOUND;
  } else {
    for (Index = 0; Index < Count; Index++) {
      // Stops at the first file that cannot be written; files written before it remain in the
      // directory.
      if (!WriteExtractedFile (&Entries[Index], &Why)) {
        ExtractFailed (Why);
        Status = EFI_DEVICE_ERROR;
        break;
      }
    }
    if (!EFI_ERROR (Status)) {
      TraceExit (u"FuncCommand_extrfd");
    }
  }
  // Entries point into File, so both are released here together, after the last use of either.
  FreePoolAndClear ((VOID **)&Entries);
  FreePoolAndClear ((VOID **)&File);
  return Status;
}

// ---------------------------------------------------------------------------
// Resources
// ---------------------------------------------------------------------------

/// Whole-name comparison with A-Z folded.
STATIC
BOOLEAN
SameNameNoCase (
  IN CONST CHAR8  *A,
  IN CONST CHAR8  *B
  )
{
  UINTN  Length;

  // The length test makes this a whole-name match: a resource called "FwUpd" does not answer a
  // request for "FwUpdLcl.efi".
  Length = AsciiStrLen (A);
  return (BOOLEAN)((AsciiStrLen (B) == Length) && AsciiStrnCmpNoCase (A, B, Length));
}

BOOLEAN
GetResourceFile (
  IN CONST CHAR8  *Name
  )
{
  // Exactly the 10 signature bytes without a terminator, hence sizeof as the pattern length.
  CHAR8        Signature[EXT_RESRC_SIGNATURE_LENGTH];
  CHAR16       WideName[PACKAGE_FILE_NAME_MAX + 1];
  UINT8        *File;
  UINTN        Size;
  UINTN        From;
  UINT32       Found;
  UINTN        At;
  UINTN        Seen;
  UINTN        Length;
  UINT16       Check;
  UINT32       DataSize;
  CONST CHAR8  *EntryName;
  BOOLEAN      Result;

  TraceEnter (u"GetResourceFile");
  if (!IsPlainFileName (Name)) {
    ConsolePrint (u"Error: resource name (%a) is not a plain file name\r\n", (Name != NULL) ? Name : "");
    TraceExit (u"GetResourceFile (not a plain name)");
    return FALSE;
  }
  if (!LoadFrontEndFile (&File, &Size)) {
    TraceExit (u"GetResourceFile (load package failed)");
    return FALSE;
  }
  BuildSignature (Signature, "#EXT_RESRC", sizeof (Signature));
  Result = FALSE;
  Seen   = 0;
  From   = 1;
  // Walks through every place where the signature occurs, since the bytes can also turn up in
  // other content. Found counts from From: with From 1 and Found 499 the block is at 500 and the
  // search goes on at 501.
  while ((From < Size) && FindPattern (File + From, Size - From, Signature, sizeof (Signature), &Found)) {
    At   = From + Found;
    From = At + 1;
    // Ends the search instead of skipping the hit, because later hits lie even closer to the end
    // of the file and would not fit either.
    if (!RangeFits (At, EXT_RESRC_HEADER_SIZE, Size)) {
      break;
    }
    Seen++;
    Check = ReadUnaligned16 ((CONST UINT16 *)(File + At + EXT_RESRC_CHECK_VALUE_AT));
    // Tells a real resource block from a chance occurrence of the signature; the search then
    // continues.
    if (Check != EXT_RESRC_CHECK_VALUE) {
      LevelPrint (4, u"Verify code fail. (0x%x)\r\n", (UINT32)Check);
      continue;
    }
    // The name has the header's last 48 bytes, from 16 to 63, so it can hold at most 47
    // characters.
    if (!TerminatedTextLength (File, Size, At + EXT_RESRC_NAME_AT, EXT_RESRC_HEADER_SIZE - EXT_RESRC_NAME_AT, &Length)) {
      LevelPrint (4, u"resource name not terminated. (%d)\r\n", (UINT32)Seen);
      continue;
    }
    EntryName = (CONST CHAR8 *)(File + At + EXT_RESRC_NAME_AT);
    if (!SameNameNoCase (EntryName, Name)) {
      LevelPrint (4, u"not matched. (%d)(%a/%a)\r\n", (UINT32)Seen, EntryName, Name);
      continue;
    }
    DataSize = Read32At (File, At + EXT_RESRC_DATA_SIZE_AT);
    // Uses the requested name, not the block's, so the file gets the caller's spelling. It fits
    // WideName because the name passed the 255-character check above.
    AsciiToUnicodeCopy (Name, WideName);
    // The first block with a matching name decides. If its data does not fit, the call fails
    // without looking for another block of that name.
    if (!RangeFits ((UINT64)At + EXT_RESRC_HEADER_SIZE, DataSize, Size)) {
      ReportDamagedBlock ("EXT_RESRC", "resource data beyond the file");
      TraceExit (u"GetResourceFile (resource damaged)");
      FreePoolAndClear ((VOID **)&File);
      return FALSE;
    }
    if (WriteFileAt (WideName, File + At + EXT_RESRC_HEADER_SIZE, DataSize)) {
      LevelPrint (4, u"resource file saved. (%s)\r\n", WideName);
      Result = TRUE;
    } else {
      LevelPrint (4, u"save resource to file fail. (%s)\r\n", WideName);
    }
    TraceExit (Result ? u"GetResourceFile" : u"GetResourceFile (save failed)");
    FreePoolAndClear ((VOID **)&File);
    return Result;
  }
  LevelPrint (4, u"resource not found. (%a)\r\n", Name);
  TraceExit (u"GetResourceFile (not found)");
  FreePoolAndClear ((VOID **)&File);
  return FALSE;
}
