/** @file
  The payload blocks carried in the engine's own image.
**/
#include <Uefi.h>
#include <Protocol/LoadedImage.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "EngineHelpers.h"
#include "EngineLog.h"
#include "EnginePackage.h"

// Finds the payload blocks inside the loaded engine image and hands out their data by slot.
// InitialModuleVariable fetches the image's base and size, and ScanPackageBlocks walks from the
// last section onward and stores a pointer to each accepted header in g_sPackageBlock.
// GetPackageData and CopyPackageData read through that table, so a scan has to run before they can
// return a payload. The stored pointers refer into the image itself and hold only while it stays
// loaded. A slot without a block reads as this empty header, whose data size is zero.
CONST PACKAGE_BLOCK_HEADER  gEmptyPackageBlock = {
  { ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ' },
  0,
  0
};

CONST PACKAGE_BLOCK_HEADER  *g_sPackageBlock[PackageSlotCount];
CONST UINT8                 *g_pbyBiosImageData = NULL;
UINT32                      g_dwPackageLength   = 0;

//
// Slot signatures with '#' for the leading '$', built at run time.
//
STATIC CONST CHAR8  *CONST  mSlotSignature[PackageSlotCount] = {
  "#_QFLASH_BIOSIMG",
  "#_QFLASH_INI_IMG",
  "#_QFLASH_EC_IMG_",
  "#_QFLASH_ME_IMG_",
  "#_QFLASH_OEM_ID_",
  "#_PFAT_HDR_IMG__",
  "#_PFAT_CER_IMG__"
};

//
// PE header fields the scan reads.
//
#define DOS_HEADER_LFANEW_OFFSET      0x3C
#define PE_SIGNATURE_SIZE             4
#define COFF_HEADER_SIZE              20
#define COFF_NUMBER_OF_SECTIONS       2
#define COFF_SIZE_OF_OPTIONAL_HEADER  16
#define SECTION_HEADER_SIZE           40
#define SECTION_VIRTUAL_ADDRESS       12

VOID
GetPackageSignature (
  IN  PACKAGE_SLOT  Slot,
  OUT CHAR8         Signature[PACKAGE_SIGNATURE_LENGTH]
  )
{
  if ((UINTN)Slot >= PackageSlotCount) {
    // An unknown slot gives the same blank text as the empty header. The scan compares signatures
    // only where it finds a '$', so blanks match nothing there.
    SetMem (Signature, PACKAGE_SIGNATURE_LENGTH, ' ');
    return;
  }
  BuildSignature (Signature, mSlotSignature[Slot], PACKAGE_SIGNATURE_LENGTH);
}

VOID
ResetPackageBlocks (
  VOID
  )
{
  UINTN  Slot;

  for (Slot = 0; Slot < PackageSlotCount; Slot++) {
    g_sPackageBlock[Slot] = NULL;
  }
  g_pbyBiosImageData = NULL;
  g_dwPackageLength  = 0;
}

// The result is never NULL: an unknown or unfilled slot returns the address just behind the empty
// header with a size of 0. Callers must therefore test the size, not the pointer. The data still
// belongs to the image and must not be freed.
CONST UINT8 *
GetPackageData (
  IN  PACKAGE_SLOT  Slot,
  OUT UINT32        *DataSize OPTIONAL
  )
{
  CONST PACKAGE_BLOCK_HEADER  *Block;

  Block = ((UINTN)Slot < PackageSlotCount) ? g_sPackageBlock[Slot] : NULL;
  if (Block == NULL) {
    Block = &gEmptyPackageBlock;
  }
  if (DataSize != NULL) {
    *DataSize = Block->DataSize;
  }
  return (CONST UINT8 *)(Block + 1);
}

// On TRUE the caller owns a pool copy of the slot's data. On FALSE neither output has been
// written, so callers cannot rely on them being cleared.
BOOLEAN
CopyPackageData (
  IN  PACKAGE_SLOT     Slot,
  IN  EFI_MEMORY_TYPE  PoolType,
  IN  BOOLEAN          ReportEmpty,
  OUT VOID             **Buffer,
  OUT UINT32           *Size
  )
{
  CONST UINT8  *Data;
  UINT32       DataSize;
  VOID         *Copy;
  EFI_STATUS   Status;

  if ((Buffer == NULL) || (Size == NULL)) {
    return FALSE;
  }
  DataSize = 0;
  Data     = GetPackageData (Slot, &DataSize);
  if (DataSize == 0) {
    if (ReportEmpty) {
      ConsolePrint (u"Error: Settings buffer is empty!\n");
    }
    return FALSE;
  }
  Copy = AllocatePoolWithStatus (DataSize, PoolType, &Status);
  if (Copy == NULL) {
    // The status is replaced by EFI_OUT_OF_RESOURCES when the allocation returned no buffer but
    // reported no error, so the message does not show success.
    ConsolePrint (u"Error: AllocatePool file buffer - %r\n", EFI_ERROR (Status) ? Status : EFI_OUT_OF_RESOURCES);
    return FALSE;
  }
  CopyMem (Copy, Data, DataSize);
  *Buffer = Copy;
  *Size   = DataSize;
  return TRUE;
}

//
// Offset of the last section's data in the loaded image, or FALSE when the
// headers do not lie within the image. The loader places a section at its
// address offset; the file offset is the same only while no section before
// it has more memory than file data, so the address offset is taken.
//
STATIC
BOOLEAN
FindLastSectionOffset (
  IN  CONST UINT8  *ImageBase,
  IN  UINT64       ImageSize,
  OUT UINT64       *Offset
  )
{
  UINT64  PeOffset;
  UINT64  SectionTable;
  UINT16  Sections;
  UINT16  OptionalSize;
  UINT64  LastHeader;

  // The header offset is a 32-bit value at 0x3C, so the image needs at least 64 bytes before it
  // can be read.
  if (ImageSize < DOS_HEADER_LFANEW_OFFSET + sizeof (UINT32)) {
    return FALSE;
  }
  PeOffset = ReadUnaligned32 ((CONST UINT32 *)(ImageBase + DOS_HEADER_LFANEW_OFFSET));
  // The sums are done in 64 bits, so a 32-bit header offset near its maximum cannot wrap past the
  // check. With an offset of 0x80 the image must hold at least 0x80 + 4 + 20 = 0x98 bytes.
  if (PeOffset + PE_SIGNATURE_SIZE + COFF_HEADER_SIZE > ImageSize) {
    return FALSE;
  }
  if ((ImageBase[PeOffset] != 'P') || (ImageBase[PeOffset + 1] != 'E') ||
      (ImageBase[PeOffset + 2] != 0) || (ImageBase[PeOffset + 3] != 0))
  {
    return FALSE;
  }
  Sections     = ReadUnaligned16 ((CONST UINT16 *)(ImageBase + PeOffset + PE_SIGNATURE_SIZE + COFF_NUMBER_OF_SECTIONS));
  OptionalSize = ReadUnaligned16 ((CONST UINT16 *)(ImageBase + PeOffset + PE_SIGNATURE_SIZE + COFF_SIZE_OF_OPTIONAL_HEADER));
  // Without this check, Sections - 1 would be negative and the last header would land before the
  // table.
  if (Sections == 0) {
    return FALSE;
  }
  // The section table follows the optional header, whose size varies. For a PE offset of 0x80, an
  // optional size of 0xF0 and 5 sections, the table starts at 0x188 and the last header at 0x188 +
  // 4 * 40 = 0x228.
  SectionTable = PeOffset + PE_SIGNATURE_SIZE + COFF_HEADER_SIZE + OptionalSize;
  LastHeader   = SectionTable + (UINT64)(Sections - 1) * SECTION_HEADER_SIZE;
  if (LastHeader + SECTION_HEADER_SIZE > ImageSize) {
    return FALSE;
  }
  *Offset = ReadUnaligned32 ((CONST UINT32 *)(ImageBase + LastHeader + SECTION_VIRTUAL_ADDRESS));
  return (BOOLEAN)(*Offset < ImageSize);
}

EFI_STATUS
ScanPackageBlocks (
  IN CONST UINT8  *ImageBase,
  IN UINT64       ImageSize
  )
{
  // The finished signatures are kept on the stack, outside the image that is searched for them.
  CHAR8                       Signatures[PackageSlotCount][PACKAGE_SIGNATURE_LENGTH];
  CONST PACKAGE_BLOCK_HEADER  *Header;
  UINT64                      Cursor;
  UINT64                      Length;
  UINTN                       Slot;
  BOOLEAN                     Matched;

  // Clearing first means that a failed scan leaves no pointers from an earlier one.
  ResetPackageBlocks ();
  if ((ImageBase == NULL) || !FindLastSectionOffset (ImageBase, ImageSize, &Cursor)) {
    LevelPrint (4, u"Engine image headers not readable\n");
    return EFI_UNSUPPORTED;
  }
  for (Slot = 0; Slot < PackageSlotCount; Slot++) {
    GetPackageSignature ((PACKAGE_SLOT)Slot, Signatures[Slot]);
  }

  while (Cursor < ImageSize) {
    Matched = FALSE;
    // The '$' test spares most positions the comparison with every signature, and the bound keeps
    // a header at the very end of the image from being read past it.
    if ((ImageBase[Cursor] == '$') && (Cursor + sizeof (PACKAGE_BLOCK_HEADER) <= ImageSize)) {
      for (Slot = 0; Slot < PackageSlotCount; Slot++) {
        if (IsSameBytes (ImageBase + Cursor, Signatures[Slot], PACKAGE_SIGNATURE_LENGTH)) {
          Matched = TRUE;
          break;
        }
      }
    }
    if (!Matched) {
      // Only unmatched positions advance by the scan step. A matched block is skipped by its full
      // length, so signatures inside a payload are not taken for blocks.
      Cursor += PACKAGE_SCAN_STEP;
      continue;
    }
    Header = (CONST PACKAGE_BLOCK_HEADER *)(ImageBase + Cursor);
    Length = Header->BlockLength;
    //
    // A block that cannot be stepped over, or whose data would lie outside
    // the image, ends the scan: nothing behind it can be trusted.
    //
    if ((Length == 0) || (Length > ImageSize - Cursor) ||
        ((UINT64)Header->DataSize + sizeof (PACKAGE_BLOCK_HEADER) > Length))
    {
      LevelPrint (4, u"Package block at 0x%lx is malformed (length 0x%x, data 0x%x); scan stopped\n",
                  Cursor, Header->BlockLength, Header->DataSize);
      // Blocks recorded before the malformed one are kept, and the checks below decide whether
      // they are enough.
      break;
    }
    // Slot still holds the index at which the signature loop stopped. When a signature occurs
    // twice, the later block replaces the earlier one.
    g_sPackageBlock[Slot] = Header;
    Cursor               += Length;
  }

  // Slots from PackageSlotEc on are optional and get the empty header. The slots before it stay
  // NULL, which lets a missing one be noticed.
  for (Slot = PackageSlotEc; Slot < PackageSlotCount; Slot++) {
    if (g_sPackageBlock[Slot] == NULL) {
      g_sPackageBlock[Slot] = &gEmptyPackageBlock;
    }
  }
  // Sums the recorded blocks only: gaps between blocks and replaced duplicates do not count, and
  // the empty header adds 0.
  g_dwPackageLength = 0;
  for (Slot = 0; Slot < PackageSlotCount; Slot++) {
    if (g_sPackageBlock[Slot] != NULL) {
      g_dwPackageLength += g_sPackageBlock[Slot]->BlockLength;
    }
  }
  if (g_sBiosImage != NULL) {
    g_pbyBiosImageData = (CONST UINT8 *)(g_sBiosImage + 1);
  }

  if (g_sBiosImage == NULL) {
    // The trace text names InitialModuleVariable because that caller wrote the matching enter
    // line.
    TraceExit (u"InitialModuleVariable (g_sBiosImage is NULL)");
    return EFI_UNSUPPORTED;
  }
  if (g_sIniImage == NULL) {
    TraceExit (u"InitialModuleVariable (g_sIniImage is NULL)");
    return EFI_UNSUPPORTED;
  }
  TraceExit (u"InitialModuleVariable");
  return EFI_SUCCESS;
}

EFI_STATUS
InitialModuleVariable (
  IN EFI_HANDLE  ImageHandle
  )
{
  EFI_LOADED_IMAGE_PROTOCOL  *LoadedImage;
  EFI_STATUS                 Status;

  TraceEnter (u"InitialModuleVariable");
  LoadedImage = NULL;
  Status      = gBS->HandleProtocol (ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&LoadedImage);
  if (EFI_ERROR (Status) || (LoadedImage == NULL) || (LoadedImage->ImageBase == NULL)) {
    ResetPackageBlocks ();
    TraceExit (u"InitialModuleVariable (HandleProtocol LoadedImage fail)");
    return EFI_UNSUPPORTED;
  }
  return ScanPackageBlocks ((CONST UINT8 *)LoadedImage->ImageBase, LoadedImage->ImageSize);
}
