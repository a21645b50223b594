/** @file
  Files of the engine's current directory on the tool volume.
**/
#include <Uefi.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleFileSystem.h>
#include <Guid/FileInfo.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "FlashEngine.h"
#include "EngineHelpers.h"
#include "EngineLog.h"
#include "EngineInit.h"

// Loads, writes and deletes files on the volume the tool was started from, in two families.
// LoadFileToBuffer, WriteFileAt, WriteArchiveFile and DeleteFileIfPresent put the engine's current
// directory before the name and share one cached root handle, which stays open until
// ResetFileLayer. The OpenTool, ReadTool and WriteTool functions take a path from the volume root,
// open a fresh root on each call and hand back an EFI_STATUS. Both load paths read through
// ReadChunks, and both write paths cut the file to zero length before writing.
STATIC EFI_FILE_PROTOCOL  *mToolRoot          = NULL;
// While set, LoadFileToBuffer limits its first read and follows the size stated inside the
// package, and ReadChunks draws no progress dots.
STATIC BOOLEAN            mPackageLoadingFlag = FALSE;

VOID
SetPackageLoadingFlag (
  IN BOOLEAN  Loading
  )
{
  mPackageLoadingFlag = Loading;
}

BOOLEAN
GetPackageLoadingFlag (
  VOID
  )
{
  return mPackageLoadingFlag;
}

// Walks from an image handle to the device it was loaded from, then to that device's file system
// and its root directory. The caller owns *Root and must close it. *Root is not written when a
// protocol lookup fails, so callers set it to NULL beforehand.
STATIC
EFI_STATUS
OpenVolumeOfHandle (
  IN  EFI_HANDLE         Handle,
  IN  BOOLEAN            Report,
  OUT EFI_FILE_PROTOCOL  **Root
  )
{
  EFI_LOADED_IMAGE_PROTOCOL        *LoadedImage;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL  *FileSystem;
  EFI_STATUS                       Status;

  LoadedImage = NULL;
  Status      = gBS->HandleProtocol (Handle, &gEfiLoadedImageProtocolGuid, (VOID **)&LoadedImage);
  if (EFI_ERROR (Status) || (LoadedImage == NULL)) {
    if (Report) {
      PrintError (u"Error: HandleProtocol LoadedImage - %r\r\n", Status);
    }
    // A lookup that succeeds but yields no interface becomes EFI_NOT_FOUND, so callers need to
    // test the status only.
    return EFI_ERROR (Status) ? Status : EFI_NOT_FOUND;
  }
  FileSystem = NULL;
  Status     = gBS->HandleProtocol (LoadedImage->DeviceHandle, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&FileSystem);
  if (EFI_ERROR (Status) || (FileSystem == NULL)) {
    if (Report) {
      PrintError (u"Error: HandleProtocol pprotocolSimpleFileSystem - %r\r\n", Status);
    }
    return EFI_ERROR (Status) ? Status : EFI_NOT_FOUND;
  }
  Status = FileSystem->OpenVolume (FileSystem, Root);
  if (EFI_ERROR (Status)) {
    if (Report) {
      PrintError (u"Error: OpenVolume Root - %r\r\n", Status);
    }
    *Root = NULL;
  }
  return Status;
}

// Returns the shared root, opening it on first use. A failed open leaves the cache NULL, so the
// next call tries again. Callers must not close the handle, since later calls return the same one.
EFI_FILE_PROTOCOL *
GetToolRoot (
  VOID
  )
{
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL  *FileSystem;
  EFI_FILE_PROTOCOL                *Root;

  if (mToolRoot != NULL) {
    return mToolRoot;
  }
  Root = NULL;
  // When the tool's image handle is known, a failure there ends the search. Falling through to
  // LocateProtocol could pick the file system of a different device.
  if (gEngineToolImageHandle != NULL) {
    if (EFI_ERROR (OpenVolumeOfHandle (gEngineToolImageHandle, FALSE, &Root))) {
      Root = NULL;
    }
  } else {
    FileSystem = NULL;
    if (!EFI_ERROR (gBS->LocateProtocol (&gEfiSimpleFileSystemProtocolGuid, NULL, (VOID **)&FileSystem)) &&
        (FileSystem != NULL))
    {
      if (EFI_ERROR (FileSystem->OpenVolume (FileSystem, &Root))) {
        Root = NULL;
      }
    }
  }
  mToolRoot = Root;
  return mToolRoot;
}

// Ends the use of the cached root; a pointer obtained earlier from GetToolRoot is stale after
// this. The next file access opens the volume again.
VOID
ResetFileLayer (
  VOID
  )
{
  CloseLogFile ();
  if (mToolRoot != NULL) {
    mToolRoot->Close (mToolRoot);
    mToolRoot = NULL;
  }
  mPackageLoadingFlag = FALSE;
}

//
// "%s\\%s": the current directory, a backslash and Name.
//
STATIC
BOOLEAN
BuildDirectoryPath (
  OUT CHAR16        *Path,
  IN  UINTN         PathChars,
  IN  CONST CHAR16  *Name
  )
{
  // With the directory "\A" and the name "b.bin" this yields "\A\b.bin". A failed append leaves
  // the part built so far in Path, which is why the failure branch empties it.
  if (!StrCopyBounded (Path, PathChars, gEngineCurrentDirectory) ||
      !StrAppendBounded (Path, PathChars, u"\\") ||
      !StrAppendBounded (Path, PathChars, Name))
  {
    Path[0] = 0;
    LevelPrint (4, u"Path of file [%s] is too long\n", Name);
    return FALSE;
  }
  return TRUE;
}

// In the UEFI file protocol, position MAX_UINT64 means end of file, so the position read back is
// the length. The final rewind matters: without it the first ReadChunks call would start at the
// end and get no data.
STATIC
EFI_STATUS
GetFileSize (
  IN  EFI_FILE_PROTOCOL  *File,
  OUT UINT64             *Size
  )
{
  EFI_STATUS  Status;

  Status = File->SetPosition (File, MAX_UINT64);
  if (!EFI_ERROR (Status)) {
    Status = File->GetPosition (File, Size);
  }
  if (!EFI_ERROR (Status)) {
    Status = File->SetPosition (File, 0);
  }
  return Status;
}

//
// Reads Count bytes at the current position into Buffer in 4 KiB reads.
// A read that returns no data before Count bytes is a failure, so a file
// that ends early never loops.
//
STATIC
BOOLEAN
ReadChunks (
  IN     EFI_FILE_PROTOCOL  *File,
  IN     CONST CHAR16       *Path,
  OUT    UINT8              *Buffer,
  IN     UINTN              Count,
  IN OUT UINTN              *Total,
  IN OUT UINTN              *Dots
  )
{
  UINTN       Chunk;
  EFI_STATUS  Status;

  // Total belongs to the caller and is not reset here, so a second call with a larger Count
  // carries on where the first one stopped.
  while (*Total < Count) {
    // The last read is shortened to what is left: with 4096-byte reads, a Count of 10000 is
    // fetched as 4096, 4096 and 1808 bytes, so Buffer is not overrun.
    Chunk  = MIN ((UINTN)ENGINE_READ_CHUNK, Count - *Total);
    Status = File->Read (File, &Chunk, Buffer + *Total);
    if (EFI_ERROR (Status)) {
      LevelPrint (4, u"Read file [%s] fail - %r\n", Path, Status);
      return FALSE;
    }
    if (Chunk == 0) {
      LevelPrint (4, u"Read file [%s] fail - the file ended after %d of %d bytes\n", Path, (UINT32)*Total, (UINT32)Count);
      return FALSE;
    }
    *Total += Chunk;
    // Dots counts the intervals already shown, so a dot appears when Total enters a new interval,
    // at most one for each read.
    if (!mPackageLoadingFlag && (*Total / ENGINE_DOT_INTERVAL > *Dots)) {
      (*Dots)++;
      ShowLoadingDot (*Dots);
    }
  }
  return TRUE;
}

// Loads a file of the current directory into boot services pool memory that the caller must free.
// On failure the result is FALSE, *Buffer is NULL and *Size is left as it was.
BOOLEAN
LoadFileToBuffer (
  IN  CONST CHAR16  *Name,
  OUT VOID          **Buffer OPTIONAL,
  OUT UINTN         *Size OPTIONAL
  )
{
  CHAR16             Path[ENGINE_FILE_PATH_LENGTH];
  EFI_FILE_PROTOCOL  *Root;
  EFI_FILE_PROTOCOL  *File;
  EFI_STATUS         Status;
  UINT64             FileSize;
  UINTN              ReadSize;
  UINTN              Total;
  UINTN              Dots;
  UINT8              *Data;
  UINT8              *Larger;
  UINT32             StatedSize;
  BOOLEAN            Result;

  if (Buffer != NULL) {
    *Buffer = NULL;
  }
  if ((Name == NULL) || !BuildDirectoryPath (Path, ARRAY_SIZE (Path), Name)) {
    return FALSE;
  }
  Root = GetToolRoot ();
  if (Root == NULL) {
    LevelPrint (4, u"Open file [%s] fail - %r\n", Path, EFI_NOT_FOUND);
    return FALSE;
  }
  File   = NULL;
  Status = Root->Open (Root, &File, Path, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR (Status)) {
    LevelPrint (4, u"Open file [%s] fail - %r\n", Path, Status);
    return FALSE;
  }

  Result   = FALSE;
  Data     = NULL;
  FileSize = 0;
  Status   = GetFileSize (File, &FileSize);
  if (EFI_ERROR (Status)) {
    LevelPrint (4, u"Get size of file [%s] fail - %r\n", Path, Status);
    goto Done;
  }
  // With neither output wanted, the call is a test that the file opens and its size can be read.
  if ((Buffer == NULL) && (Size == NULL)) {
    Result = TRUE;
    goto Done;
  }
  // Below this limit the cast to UINTN loses nothing, even where UINTN has 32 bits.
  if (FileSize > MAX_UINT32) {
    LevelPrint (4, u"File [%s] is too large\n", Path);
    goto Done;
  }
  ReadSize = (UINTN)FileSize;
  // A package is first read only up to the limit. Its header, once in memory, decides whether more
  // is needed.
  if (mPackageLoadingFlag && (ReadSize > ENGINE_PACKAGE_READ_LIMIT)) {
    ReadSize = ENGINE_PACKAGE_READ_LIMIT;
  }

  // An empty file still gets one byte, so success with a Buffer argument gives a non-NULL pointer
  // together with a size of 0.
  Data = (UINT8 *)AllocatePoolWithStatus (ReadSize == 0 ? 1 : ReadSize, EfiBootServicesData, &Status);
  if (Data == NULL) {
    LevelPrint (4, u"Allocate buffer for file [%s] fail - %r\n", Path, Status);
    goto Done;
  }
  Total = 0;
  Dots  = 0;
  if (!ReadChunks (File, Path, Data, ReadSize, &Total, &Dots)) {
    goto Done;
  }

  // The size field is looked at only when all four of its bytes were read; a shorter file is
  // returned as it is.
  if (mPackageLoadingFlag && (ReadSize >= ENGINE_PACKAGE_SIZE_OFFSET + sizeof (UINT32))) {
    StatedSize = ReadUnaligned32 ((CONST UINT32 *)(Data + ENGINE_PACKAGE_SIZE_OFFSET));
    // A stated size within the limit needs no second read, and the caller receives the first
    // block, which may be shorter than the file.
    if (StatedSize > ENGINE_PACKAGE_READ_LIMIT) {
      //
      // The package states its own length; it must lie within the file.
      //
      if ((UINT64)StatedSize + 0x400 > FileSize) {
        LevelPrint (4, u"File [%s] states a size of 0x%x beyond its length 0x%lx\n", Path, StatedSize, FileSize);
        PrintError (u"Error: file %s is damaged (stated size 0x%x, file size 0x%lx)\r\n", Path, StatedSize, FileSize);
        goto Done;
      }
      // The sum cannot wrap: it was just checked against FileSize, which is at most MAX_UINT32. A
      // stated size of 0x2000000, for example, needs a file of at least 0x2000400 bytes.
      Larger = (UINT8 *)AllocatePoolWithStatus ((UINTN)StatedSize + 0x400, EfiBootServicesData, &Status);
      if (Larger == NULL) {
        LevelPrint (4, u"Allocate buffer for file [%s] fail - %r\n", Path, Status);
        goto Done;
      }
      // Only the bytes already read are moved. The file position and Total still agree, so the
      // next ReadChunks call appends the rest instead of reading the start again.
      CopyMem (Larger, Data, Total);
      gBS->FreePool (Data);
      Data     = Larger;
      ReadSize = (UINTN)StatedSize + 0x400;
      if (!ReadChunks (File, Path, Data, ReadSize, &Total, &Dots)) {
        goto Done;
      }
    }
  }

  if (Size != NULL) {
    *Size = ReadSize;
  }
  if (Buffer != NULL) {
    *Buffer = Data;
    // Ownership has passed to the caller; clearing Data keeps the cleanup below from freeing the
    // block.
    Data    = NULL;
  }
  Result = TRUE;

Done:
  if (Data != NULL) {
    gBS->FreePool (Data);
  }
  File->Close (File);
  return Result;
}

//
// Cuts an open file to Size bytes (no stale tail when a longer file is
// rewritten).
//
STATIC
EFI_STATUS
TruncateFile (
  IN EFI_FILE_PROTOCOL  *File,
  IN UINT64             Size
  )
{
  // Must hold the fixed part of EFI_FILE_INFO and the file name after it. If the name does not
  // fit, GetInfo fails and that status is returned.
  UINT8          InfoBuffer[ENGINE_FILE_INFO_SIZE];
  EFI_FILE_INFO  *Info;
  UINTN          InfoSize;
  EFI_STATUS     Status;

  InfoSize = sizeof (InfoBuffer);
  Status   = File->GetInfo (File, &gEfiFileInfoGuid, &InfoSize, InfoBuffer);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Info = (EFI_FILE_INFO *)InfoBuffer;
  if (Info->FileSize == Size) {
    return EFI_SUCCESS;
  }
  Info->FileSize = Size;
  // The record goes back as it was read, name included, with FileSize alone changed; a different
  // name here would ask the file system to rename the file.
  return File->SetInfo (File, &gEfiFileInfoGuid, InfoSize, Info);
}

// Replaces the whole content of a file in the current directory, creating it if needed. Attributes
// count only on creation, so an existing file keeps its own. A Size of 0 leaves an empty file, and
// Data may then be NULL.
STATIC
BOOLEAN
WriteWholeFile (
  IN CONST CHAR16  *Name,
  IN CONST VOID    *Data,
  IN UINTN         Size,
  IN UINT64        Attributes
  )
{
  CHAR16             Path[ENGINE_FILE_PATH_LENGTH];
  EFI_FILE_PROTOCOL  *Root;
  EFI_FILE_PROTOCOL  *File;
  EFI_STATUS         Status;
  UINTN              Written;

  if ((Name == NULL) || ((Data == NULL) && (Size != 0)) || !BuildDirectoryPath (Path, ARRAY_SIZE (Path), Name)) {
    return FALSE;
  }
  Root = GetToolRoot ();
  if (Root == NULL) {
    return FALSE;
  }
  File   = NULL;
  // UEFI allows create only together with read and write, so the three mode bits belong together.
  Status = Root->Open (Root, &File, Path, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, Attributes);
  if (EFI_ERROR (Status)) {
    LevelPrint (4, u"Open file [%s] fail - %r\n", Path, Status);
    return FALSE;
  }
  // The old content is gone from here on; a write that fails later does not bring it back.
  Status = TruncateFile (File, 0);
  if (EFI_ERROR (Status)) {
    LevelPrint (4, u"Truncate file [%s] fail - %r\n", Path, Status);
    File->Close (File);
    return FALSE;
  }
  Written = Size;
  Status  = File->Write (File, &Written, (VOID *)Data);
  // A write that reports success but stores fewer bytes counts as a device error.
  if (!EFI_ERROR (Status) && (Written != Size)) {
    Status = EFI_DEVICE_ERROR;
  }
  if (EFI_ERROR (Status)) {
    LevelPrint (4, u"Write file [%s] fail - %r\n", Path, Status);
  }
  File->Close (File);
  return (BOOLEAN)!EFI_ERROR (Status);
}

BOOLEAN
WriteFileAt (
  IN CONST CHAR16  *Name,
  IN CONST VOID    *Data,
  IN UINTN         Size
  )
{
  return WriteWholeFile (Name, Data, Size, 0);
}

BOOLEAN
WriteArchiveFile (
  IN CONST CHAR16  *Name,
  IN CONST VOID    *Data,
  IN UINTN         Size
  )
{
  return WriteWholeFile (Name, Data, Size, EFI_FILE_ARCHIVE);
}

// TRUE means there was nothing to delete or the delete succeeded. Without a root, or when the open
// fails, the file counts as absent.
BOOLEAN
DeleteFileIfPresent (
  IN CONST CHAR16  *Name
  )
{
  CHAR16             Path[ENGINE_FILE_PATH_LENGTH];
  EFI_FILE_PROTOCOL  *Root;
  EFI_FILE_PROTOCOL  *File;

  if ((Name == NULL) || !BuildDirectoryPath (Path, ARRAY_SIZE (Path), Name)) {
    return FALSE;
  }
  Root = GetToolRoot ();
  if (Root == NULL) {
    return TRUE;
  }
  File = NULL;
  if (EFI_ERROR (Root->Open (Root, &File, Path, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0))) {
    return TRUE;
  }
  //
  // Delete closes the handle whatever its result.
  //
  return (BOOLEAN)(File->Delete (File) == EFI_SUCCESS);
}

// Opens a new root handle that the caller must close. Unlike GetToolRoot, it needs the tool's
// image handle, has no fallback and prints its errors.
EFI_STATUS
OpenToolVolume (
  OUT EFI_FILE_PROTOCOL  **Root
  )
{
  if (Root == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  *Root = NULL;
  if (gEngineToolImageHandle == NULL) {
    return EFI_PROTOCOL_ERROR;
  }
  return OpenVolumeOfHandle (gEngineToolImageHandle, TRUE, Root);
}

// On success the caller owns both handles and must close File and Root. If the volume or the file
// cannot be opened, both come back as NULL and nothing is left to close.
EFI_STATUS
OpenToolFile (
  IN  CONST CHAR16       *Path,
  IN  UINT64             Mode,
  OUT EFI_FILE_PROTOCOL  **Root,
  OUT EFI_FILE_PROTOCOL  **File
  )
{
  EFI_STATUS  Status;
  UINT64      Attributes;

  if ((Path == NULL) || (Root == NULL) || (File == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *File  = NULL;
  Status = OpenToolVolume (Root);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Attributes = ((Mode & EFI_FILE_MODE_CREATE) != 0) ? EFI_FILE_ARCHIVE : 0;
  Status     = (*Root)->Open (*Root, File, (CHAR16 *)Path, Mode, Attributes);
  if (EFI_ERROR (Status)) {
    (*Root)->Close (*Root);
    *Root = NULL;
    *File = NULL;
  }
  return Status;
}

// Data must be valid for Size bytes, as it is passed on unchecked. The status of the first failing
// step is returned, and both handles are closed either way.
EFI_STATUS
WriteToolFile (
  IN CONST CHAR16  *Path,
  IN CONST VOID    *Data,
  IN UINTN         Size
  )
{
  EFI_FILE_PROTOCOL  *Root;
  EFI_FILE_PROTOCOL  *File;
  EFI_STATUS         Status;
  UINTN              Written;

  Status = OpenToolFile (Path, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, &Root, &File);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = TruncateFile (File, 0);
  if (!EFI_ERROR (Status)) {
    Written = Size;
    Status  = File->Write (File, &Written, (VOID *)Data);
    if (!EFI_ERROR (Status) && (Written != Size)) {
      Status = EFI_DEVICE_ERROR;
    }
  }
  File->Close (File);
  Root->Close (Root);
  return Status;
}

// Queries a path or loads it. For a directory the call succeeds with *Buffer still NULL, so a
// caller that may meet one should ask for IsDirectory. That flag is not written when the open
// fails.
EFI_STATUS
ReadToolFile (
  IN  CONST CHAR16  *Path,
  OUT VOID          **Buffer OPTIONAL,
  OUT UINTN         *Size OPTIONAL,
  OUT BOOLEAN       *IsDirectory OPTIONAL
  )
{
  EFI_FILE_PROTOCOL  *Root;
  EFI_FILE_PROTOCOL  *File;
  UINT8              InfoBuffer[ENGINE_FILE_INFO_SIZE];
  EFI_FILE_INFO      *Info;
  UINTN              InfoSize;
  EFI_STATUS         Status;
  UINT8              *Data;
  UINTN              FileSize;
  UINTN              Total;
  UINTN              Dots;

  if (Buffer != NULL) {
    *Buffer = NULL;
  }
  Status = OpenToolFile (Path, EFI_FILE_MODE_READ, &Root, &File);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Data     = NULL;
  InfoSize = sizeof (InfoBuffer);
  Status   = File->GetInfo (File, &gEfiFileInfoGuid, &InfoSize, InfoBuffer);
  if (EFI_ERROR (Status)) {
    PrintError (u"Error: GetInfo FileInfo - %r\r\n", Status);
    goto Done;
  }
  Info = (EFI_FILE_INFO *)InfoBuffer;
  if (IsDirectory != NULL) {
    *IsDirectory = (BOOLEAN)((Info->Attribute & EFI_FILE_DIRECTORY) != 0);
  }
  // IsDirectory is already set at this point, but *Size is not.
  if (Info->FileSize > MAX_UINT32) {
    Status = EFI_BAD_BUFFER_SIZE;
    goto Done;
  }
  FileSize = (UINTN)Info->FileSize;
  if (Size != NULL) {
    *Size = FileSize;
  }
  if ((Buffer == NULL) || ((Info->Attribute & EFI_FILE_DIRECTORY) != 0)) {
    goto Done;
  }
  Data = (UINT8 *)AllocatePoolWithStatus (FileSize == 0 ? 1 : FileSize, EfiBootServicesData, &Status);
  if (Data == NULL) {
    PrintError (u"Error: Allocate memory failed - %r\r\n", Status);
    goto Done;
  }
  Total = 0;
  Dots  = 0;
  if (!ReadChunks (File, Path, Data, FileSize, &Total, &Dots)) {
    Status = EFI_DEVICE_ERROR;
    goto Done;
  }
  *Buffer = Data;
  Data    = NULL;

Done:
  if (Data != NULL) {
    gBS->FreePool (Data);
  }
  File->Close (File);
  Root->Close (Root);
  return Status;
}

// Unlike BuildDirectoryPath, no backslash is inserted: "\A" and "b.bin" give "\Ab.bin", so the
// separator has to come from the directory or from Name.
BOOLEAN
BuildPath (
  OUT CHAR16        *Out,
  IN  UINTN         OutChars,
  IN  CONST CHAR16  *Name
  )
{
  if ((Out == NULL) || (Name == NULL)) {
    return FALSE;
  }
  if (!StrCopyBounded (Out, OutChars, gEngineCurrentDirectory) || !StrAppendBounded (Out, OutChars, Name)) {
    Out[0] = 0;
    PrintError (u"Error: path of %s is too long\r\n", Name);
    return FALSE;
  }
  return TRUE;
}

// Shortens Path in place to its directory part, keeping the last backslash: "\A\b.bin" becomes
// "\A\". A path that names an existing directory is left alone, and one without a backslash
// becomes empty.
VOID
CutToDirectory (
  IN OUT CHAR16  *Path
  )
{
  CHAR16   Probe[ENGINE_FILE_PATH_LENGTH];
  BOOLEAN  IsDirectory;
  UINTN    Length;

  if (Path == NULL) {
    return;
  }
  IsDirectory = FALSE;
  // The leading dot turns "\A" into ".\A" for the lookup only. A path too long for Probe is
  // treated as a file name.
  if (StrCopyBounded (Probe, ARRAY_SIZE (Probe), u".") && StrAppendBounded (Probe, ARRAY_SIZE (Probe), Path)) {
    // Without Buffer and Size this only asks for the attributes. A path that cannot be opened is
    // taken for a file and cut.
    if (EFI_ERROR (ReadToolFile (Probe, NULL, NULL, &IsDirectory))) {
      IsDirectory = FALSE;
    }
  }
  if (IsDirectory) {
    return;
  }
  Length = StrLen (Path);
  while ((Length > 0) && (Path[Length - 1] != '\\')) {
    Length--;
  }
  Path[Length] = 0;
}
