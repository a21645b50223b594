/** @file
  The package reader of the earlier engine's front end (LoadPackageFD):
  finds a named FD image in a package file and hands back a pool copy of
  it; and the root directory of the tool files.

  Package layout (offsets from each block's signature):
    "$ROM_PACK"  +9 UINT32 data offset (from the block), +13 UINT32 data size
    "$EXT_PACK"  +13 UINT8 FD count (the first included), +14 first FD's name
    "$ROM_Pnn_"  +9 UINT32 data offset (from the entry), +13 UINT32 data
                 size, +17 this FD's name
  The signatures are kept with '#' in place of '$' and built just before the
  search, so the engine's own image never holds them.

  The package comes from a file: every offset, size, count and name is
  checked against the package in 64-bit arithmetic before it is used; a
  damaged package is refused with EFI_VOLUME_CORRUPTED and a message.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PrintLib.h>

#include "EarlierEngine.h"
#include "EngineHelpers.h"
#include "EngineLog.h"

#define PACKAGE_SIGNATURE_CHARS       9
#define PACKAGE_DATA_OFFSET_FIELD     9
#define PACKAGE_DATA_SIZE_FIELD       13
#define PACKAGE_BLOCK_HEADER_BYTES    17
#define PACKAGE_EXT_COUNT_FIELD       13
#define PACKAGE_EXT_NAME_FIELD        14
#define PACKAGE_ENTRY_NAME_FIELD      17
#define PACKAGE_FD_NAME_CHARS         64

typedef enum {
  PackageNameFound,
  PackageNameUnterminated
} PACKAGE_NAME_RESULT;

///
/// Widens the NUL-terminated name at Offset of the package (at most 63
/// characters kept). The name must end inside the package.
///
STATIC
PACKAGE_NAME_RESULT
ReadPackageName (
  IN  CONST UINT8  *Package,
  IN  UINT32       PackageSize,
  IN  UINT64       Offset,
  OUT CHAR16       Name[PACKAGE_FD_NAME_CHARS]
  )
{
  UINT64  At;
  UINTN   Used;

  Used = 0;
  for (At = Offset; At < PackageSize; At++) {
    if (Package[At] == 0) {
      Name[Used] = 0;
      return PackageNameFound;
    }
    if (Used < PACKAGE_FD_NAME_CHARS - 1) {
      Name[Used++] = (CHAR16)Package[At];
    }
  }
  Name[0] = 0;
  return PackageNameUnterminated;
}

STATIC
EFI_STATUS
ReportDamagedPackage (
  IN CONST CHAR16  *Why
  )
{
  ConsolePrint (u"Error: The package is damaged (%s).\r\n", Why);
  TraceExit (u"LoadPackageFD (damaged package)");
  return EFI_VOLUME_CORRUPTED;
}

///
/// Hands out a pool copy of the data of the block at BlockOffset.
///
STATIC
EFI_STATUS
DeliverPackageData (
  IN  CONST UINT8   *Package,
  IN  UINT32        PackageSize,
  IN  UINT32        BlockOffset,
  OUT UINT64        *Image,
  OUT UINT32        *ImageSize,
  IN  CONST CHAR16  *ExitText
  )
{
  UINT32      DataOffset;
  UINT32      DataSize;
  VOID        *Copy;
  EFI_STATUS  Status;

  if ((UINT64)BlockOffset + PACKAGE_BLOCK_HEADER_BYTES > PackageSize) {
    return ReportDamagedPackage (u"block header past the end");
  }
  CopyMem (&DataOffset, Package + BlockOffset + PACKAGE_DATA_OFFSET_FIELD, sizeof (DataOffset));
  CopyMem (&DataSize, Package + BlockOffset + PACKAGE_DATA_SIZE_FIELD, sizeof (DataSize));
  if ((DataSize == 0) || ((UINT64)BlockOffset + DataOffset + DataSize > PackageSize)) {
    return ReportDamagedPackage (u"image data outside the package");
  }
  Copy = AllocatePoolWithStatus (DataSize, EfiBootServicesData, &Status);
  if (Copy == NULL) {
    ConsolePrint (u"Error: AllocatePool FD image - %r\r\n", EFI_OUT_OF_RESOURCES);
    TraceExit (u"LoadPackageFD (AllocatePool fail)");
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem (Copy, Package + BlockOffset + DataOffset, DataSize);
  *Image     = (UINT64)(UINTN)Copy;
  *ImageSize = DataSize;
  TraceExit (ExitText);
  return EFI_SUCCESS;
}

EFI_STATUS
LoadPackageFD (
  IN  CONST CHAR8   *Package,
  IN  UINT32        PackageSize,
  IN  CONST CHAR16  *FdName,
  OUT UINT64        *Image,
  OUT UINT32        *ImageSize
  )
{
  CONST UINT8  *Bytes;
  CHAR8        RomSign[PACKAGE_SIGNATURE_CHARS + 1];
  CHAR8        ExtSign[PACKAGE_SIGNATURE_CHARS + 1];
  CHAR8        EntryText[16];
  CHAR8        EntrySign[PACKAGE_SIGNATURE_CHARS + 1];
  CHAR16       Name[PACKAGE_FD_NAME_CHARS];
  UINT32       RomOffset;
  UINT32       ExtOffset;
  UINT32       EntryOffset;
  UINT32       Count;
  UINT32       Number;

  TraceEnter (u"LoadPackageFD");
  if ((Package == NULL) || (FdName == NULL) || (Image == NULL) || (ImageSize == NULL)) {
    TraceExit (u"LoadPackageFD (Invalid parameter)");
    return EFI_INVALID_PARAMETER;
  }
  Bytes = (CONST UINT8 *)Package;
  BuildSignature (RomSign, "#ROM_PACK", PACKAGE_SIGNATURE_CHARS);
  BuildSignature (ExtSign, "#EXT_PACK", PACKAGE_SIGNATURE_CHARS);
  RomSign[PACKAGE_SIGNATURE_CHARS] = 0;
  ExtSign[PACKAGE_SIGNATURE_CHARS] = 0;
  LevelPrint (4, u"pwcFDName - %s\n", FdName);
  LevelPrint (4, u"pbyRomSign - %a\n", RomSign);
  LevelPrint (4, u"pbyExtSign - %a\n", ExtSign);

  if (!FindPattern (Bytes, PackageSize, RomSign, PACKAGE_SIGNATURE_CHARS, &RomOffset)) {
    TraceExit (u"LoadPackageFD (#ROM_PACK NOT found)");
    return EFI_VOLUME_FULL;
  }
  if (!FindPattern (Bytes, PackageSize, ExtSign, PACKAGE_SIGNATURE_CHARS, &ExtOffset)) {
    return DeliverPackageData (Bytes, PackageSize, RomOffset, Image, ImageSize, u"LoadPackageFD (#EXT_PACK NOT found)");
  }
  if ((UINT64)ExtOffset + PACKAGE_EXT_NAME_FIELD > PackageSize) {
    return ReportDamagedPackage (u"FD list header past the end");
  }
  Count = Bytes[ExtOffset + PACKAGE_EXT_COUNT_FIELD];
  if (ReadPackageName (Bytes, PackageSize, (UINT64)ExtOffset + PACKAGE_EXT_NAME_FIELD, Name) != PackageNameFound) {
    return ReportDamagedPackage (u"first FD name not terminated");
  }
  if (StrCmp (Name, FdName) == 0) {
    return DeliverPackageData (Bytes, PackageSize, RomOffset, Image, ImageSize, u"LoadPackageFD (1st)");
  }

  for (Number = 1; Number < Count; Number++) {
    AsciiSPrint (EntryText, sizeof (EntryText), "#ROM_P%02d_", Number);
    BuildSignature (EntrySign, EntryText, PACKAGE_SIGNATURE_CHARS);
    EntrySign[PACKAGE_SIGNATURE_CHARS] = 0;
    LevelPrint (4, u"pbyExtRomSign - %a(%d)\n", EntrySign, (UINT32)PACKAGE_SIGNATURE_CHARS);
    if (!FindPattern (Bytes, PackageSize, EntrySign, PACKAGE_SIGNATURE_CHARS, &EntryOffset)) {
      continue;
    }
    if (ReadPackageName (Bytes, PackageSize, (UINT64)EntryOffset + PACKAGE_ENTRY_NAME_FIELD, Name) != PackageNameFound) {
      return ReportDamagedPackage (u"FD name not terminated");
    }
    LevelPrint (4, u"ExtRomHdr->pcFilename - %s\n", Name);
    if (StrCmp (Name, FdName) == 0) {
      return DeliverPackageData (Bytes, PackageSize, EntryOffset, Image, ImageSize, u"LoadPackageFD(NOT 1st)");
    }
  }
  TraceExit (u"LoadPackageFD (NO match)");
  return EFI_BAD_BUFFER_SIZE;
}

EFI_FILE_PROTOCOL *
GetRootDirectory (
  VOID
  )
{
  //
  // The tool volume: the launcher's device when the front end named its
  // image, else the first simple file system; cached once opened.
  //
  return GetToolRoot ();
}
