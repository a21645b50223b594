/** @file
  PFAT (BIOS guard) images: a header block ("$PFATHDR") with one record per
  BIOS block and a certificate block ("$PFATCER") with one certificate per
  block. The engine writes no PFAT block itself: each block, with its
  record and certificate, goes to the BIOS through the OEM extra-data calls
  (41h/42h) and the BIOS answers it with an error code.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>

#include "FlashEngine.h"
#include "EngineHelpers.h"
#include "EngineLog.h"
#include "ZapciCalls2.h"
#include "FlashEngineFlash.h"
#include "SecureFlash.h"

typedef struct {
  UINT32  BlockCount;
  UINT32  RecordSize;
  UINT32  BlockSize;
  UINT32  CertificateSize;
} PFAT_LAYOUT;

/// The image IsPfatImage last found valid, so that RunPfatFlash (which is
/// given no size) reads only what was checked against that image.
STATIC CONST UINT8  *mCheckedImage;
STATIC UINT32       mCheckedSize;
STATIC UINT32       mCheckedHdr;
STATIC UINT32       mCheckedCer;

/// Reads the counts and sizes of both blocks and checks, in 64 bits, that
/// every table they describe lies inside the image.
STATIC
BOOLEAN
ReadPfatLayout (
  IN  CONST UINT8  *Image,
  IN  UINT32       ImageSize,
  IN  UINT32       HdrOffset,
  IN  UINT32       CerOffset,
  OUT PFAT_LAYOUT  *Layout
  )
{
  UINT64  Count;

  if (((UINT64)HdrOffset + PFAT_TABLE_OFFSET > ImageSize) || ((UINT64)CerOffset + PFAT_TABLE_OFFSET > ImageSize)) {
    return FALSE;
  }
  Layout->BlockCount      = ReadUnaligned32 ((CONST UINT32 *)(Image + HdrOffset + PFAT_HEADER_COUNT_OFFSET));
  Layout->RecordSize      = ReadUnaligned32 ((CONST UINT32 *)(Image + HdrOffset + PFAT_HEADER_RECORD_OFFSET));
  Layout->BlockSize       = ReadUnaligned32 ((CONST UINT32 *)(Image + HdrOffset + PFAT_HEADER_BLOCK_OFFSET));
  Layout->CertificateSize = ReadUnaligned32 ((CONST UINT32 *)(Image + CerOffset + PFAT_CERT_SIZE_OFFSET));
  Count                   = Layout->BlockCount;
  if ((Count == 0) || (Layout->BlockSize == 0)) {
    return FALSE;
  }
  if ((UINT64)HdrOffset + PFAT_TABLE_OFFSET + Count * Layout->RecordSize > ImageSize) {
    return FALSE;
  }
  if ((UINT64)CerOffset + PFAT_TABLE_OFFSET + Count * Layout->CertificateSize > ImageSize) {
    return FALSE;
  }
  if (Count * Layout->BlockSize > ImageSize) {
    return FALSE;
  }
  // One request carries a record, a block and a certificate.
  if ((UINT64)Layout->RecordSize + Layout->BlockSize + Layout->CertificateSize > MAX_UINT32) {
    return FALSE;
  }
  return TRUE;
}

STATIC
BOOLEAN
FindPfatBlocks (
  IN  CONST UINT8  *Image,
  IN  UINT32       ImageSize,
  OUT UINT32       *HdrOffset,
  OUT UINT32       *CerOffset
  )
{
  CHAR8    Signature[PFAT_SIGNATURE_LENGTH];
  BOOLEAN  HdrFound;
  BOOLEAN  CerFound;

  BuildSignature (Signature, "#PFATHDR", sizeof (Signature));
  HdrFound = (BOOLEAN)((Image != NULL) && FindPattern (Image, ImageSize, Signature, sizeof (Signature), HdrOffset));
  BuildSignature (Signature, "#PFATCER", sizeof (Signature));
  CerFound = (BOOLEAN)((Image != NULL) && FindPattern (Image, ImageSize, Signature, sizeof (Signature), CerOffset));
  if (!HdrFound || !CerFound) {
    *HdrOffset = 0;
    *CerOffset = 0;
    return FALSE;
  }
  return TRUE;
}

BOOLEAN
IsPfatImage (
  IN  CONST UINT8  *Image,
  IN  UINT32       ImageSize,
  OUT UINT32       *HdrOffset,
  OUT UINT32       *CerOffset,
  OUT BOOLEAN      *Valid
  )
{
  UINT32       Stored;
  UINT32       Sum;
  UINT32       Index;
  UINT32       Field;
  PFAT_LAYOUT  Layout;

  TraceEnter (u"IsPfatImage");
  if (!FindPfatBlocks (Image, ImageSize, HdrOffset, CerOffset)) {
    TraceExit (u"IsPfatImage (Fail)");
    return FALSE;
  }
  // The stored checksum is only logged beside the byte sum (its own four
  // bytes counted as zero); it does not decide validity.
  Field  = *CerOffset + PFAT_CERT_CHECKSUM_OFFSET;
  Stored = ((UINT64)Field + 4 <= ImageSize) ? ReadUnaligned32 ((CONST UINT32 *)(Image + Field)) : 0;
  Sum    = 0;
  for (Index = 0; Index < ImageSize; Index++) {
    if ((Index < Field) || (Index >= Field + 4)) {
      Sum += Image[Index];
    }
  }
  mCheckedImage = NULL;
  mCheckedSize  = 0;
  if (ReadPfatLayout (Image, ImageSize, *HdrOffset, *CerOffset, &Layout)) {
    *Valid        = TRUE;
    mCheckedImage = Image;
    mCheckedSize  = ImageSize;
    mCheckedHdr   = *HdrOffset;
    mCheckedCer   = *CerOffset;
  } else {
    // Counts or sizes that reach past the image: nothing of it may be sent.
    *Valid = FALSE;
    ConsolePrint (u"Error: PFAT block tables run past the end of the image.\r\n");
  }
  LevelPrint (4, u"bValid - %d, Checksum - 0x%lx, Calculate - 0x%lx...\n", (UINTN)*Valid, (UINT64)Stored, (UINT64)Sum);
  TraceExit (u"IsPfatImage");
  return TRUE;
}

BOOLEAN
GetPfatBiosSize (
  IN  CONST UINT8  *Image,
  IN  UINT32       ImageSize,
  OUT UINT32       *BiosSize
  )
{
  UINT32       HdrOffset;
  UINT32       CerOffset;
  PFAT_LAYOUT  Layout;

  if (!FindPfatBlocks (Image, ImageSize, &HdrOffset, &CerOffset) ||
      !ReadPfatLayout (Image, ImageSize, HdrOffset, CerOffset, &Layout))
  {
    return FALSE;
  }
  *BiosSize = Layout.BlockCount * Layout.BlockSize;
  return TRUE;
}

PFAT_BLOCK_ENTRY *
BuildPfatBlockList (
  IN UINT32  BlockCount,
  IN UINT32  BlockSize
  )
{
  PFAT_BLOCK_ENTRY  *List;
  REGION_MAP_ENTRY  Entry;
  UINTN             Index;
  UINT32            BiosOffset;
  UINT32            First;
  UINT32            Block;
  UINT64            Address;
  UINT64            Last;

  // A failed refresh keeps the map of the last successful 17h call.
  SMI_GetExternalRomMap (NULL, 0);
  BiosOffset = 0;
  for (Index = 0; GetRegionMapEntry (gPlatformRegionMap, Index, &Entry); Index++) {
    if (Entry.Type == REGION_TYPE_BIOS) {
      BiosOffset = Entry.Offset;
      break;
    }
  }
  First = FLASH_BLOCK_TABLE_MAX;
  for (Block = 0; Block < FLASH_BLOCK_TABLE_MAX; Block++) {
    if ((UINT64)BlockTable[Block].Address >= (UINT64)BlockTable[0].Address + BiosOffset) {
      First = Block;
      break;
    }
  }
  if (BlockCount == 0) {
    return NULL;
  }
  List = (PFAT_BLOCK_ENTRY *)AllocateZeroPool ((UINTN)BlockCount * sizeof (PFAT_BLOCK_ENTRY));
  if (List == NULL) {
    return NULL;
  }
  Address = (UINT64)GetRomBaseAddress () + BiosOffset;
  for (Index = 0; Index < BlockCount; Index++) {
    List[Index].Address = (UINT32)Address;
    List[Index].Size    = BlockSize;
    List[Index].Skip    = 0;
    Last                = Address + BlockSize - 1;
    for (Block = First; Block < FLASH_BLOCK_TABLE_MAX; Block++) {
      if ((BlockTable[Block].Flag != 0) && (Address >= BlockTable[Block].Address) &&
          (Last <= (UINT64)BlockTable[Block].Address + BlockTable[Block].Size - 1))
      {
        List[Index].Skip = 1;
        break;
      }
    }
    Address += BlockSize;
  }
  return List;
}

EFI_STATUS
RunPfatFlash (
  IN  CONST UINT8  *Image,
  IN  UINT32       HdrOffset,
  IN  UINT32       CerOffset,
  IN  UINT8        LastType,
  OUT UINT64       *ErrorCode
  )
{
  PFAT_LAYOUT       Layout;
  UINT32            RequestSize;
  UINT8             *Buffer;
  PFAT_BLOCK_ENTRY  *List;
  CONST UINT8       *Record;
  CONST UINT8       *Data;
  CONST UINT8       *Certificate;
  EFI_STATUS        Result;
  EFI_STATUS        Status;
  UINT32            Index;
  UINT64            Code;
  UINT8             Type;
  CHAR16            Text[32];

  TraceEnter (u"RunPfatFlash");
  // Only the image IsPfatImage checked is read: every table then lies in it.
  if ((Image == NULL) || (Image != mCheckedImage) || (HdrOffset != mCheckedHdr) || (CerOffset != mCheckedCer) ||
      !ReadPfatLayout (Image, mCheckedSize, HdrOffset, CerOffset, &Layout))
  {
    TraceExit (u"RunPfatFlash (Image not checked)");
    return EFI_INVALID_PARAMETER;
  }
  RequestSize = Layout.RecordSize + Layout.BlockSize + Layout.CertificateSize;
  Buffer      = (UINT8 *)AllocatePoolWithStatus (RequestSize, EfiBootServicesData, &Status);
  if (Buffer == NULL) {
    ConsolePrint (u"Error: AllocatePool file buffer - %r\r\n", Status);
    return Status;
  }
  List = BuildPfatBlockList (Layout.BlockCount, Layout.BlockSize);
  if (List == NULL) {
    FreePool (Buffer);
    ConsolePrint (u"Error: AllocatePool file buffer - %r\r\n", EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  Record      = Image + HdrOffset + PFAT_TABLE_OFFSET;
  Data        = Image;
  Certificate = Image + CerOffset + PFAT_TABLE_OFFSET;
  Result      = EFI_SUCCESS;
  for (Index = 0; Index < Layout.BlockCount; Index++) {
    ZeroMem (Buffer, RequestSize);
    CopyMem (Buffer, Record, Layout.RecordSize);
    CopyMem (Buffer + Layout.RecordSize, Data, Layout.BlockSize);
    CopyMem (Buffer + Layout.RecordSize + Layout.BlockSize, Certificate, Layout.CertificateSize);
    Record      += Layout.RecordSize;
    Data        += Layout.BlockSize;
    Certificate += Layout.CertificateSize;
    if (List[Index].Skip == 1) {
      continue;
    }
    Code = 0;
    if (!SMI_PfatDataComm (EXTRA_DATA_TYPE_PFAT, 0xFF, RequestSize, &Code)) {
      Result = EFI_LOAD_ERROR;
      break;
    }
    Type = (Index + 1 == Layout.BlockCount) ? LastType : PFAT_BLOCK_TYPE_MORE;
    if (!SMI_OemExtraDataWrite (Type, Buffer, RequestSize, (UINT8)Index)) {
      Result = EFI_INVALID_PARAMETER;
      break;
    }
    // No value in the answer leaves the code at 0: the block counts as
    // written only when the BIOS reports no error.
    Code = 0;
    if (!SMI_PfatDataComm (EXTRA_DATA_TYPE_PFAT_DONE, 0xFF, 0, &Code)) {
      *ErrorCode = Code;
      Result     = EFI_UNSUPPORTED;
      break;
    }
    *ErrorCode = Code;
    if (Code != 0) {
      Result = EFI_BAD_BUFFER_SIZE;
      break;
    }
    ConsolePrint (PFAT_PROGRESS_TEXT, (UINT64)(Index + 1) * 100 / Layout.BlockCount);
  }
  UnicodeSPrint (Text, sizeof (Text), u"RunPfatFlash (%d)", (INTN)Result);
  TraceExit (Text);
  FreePool (Buffer);
  FreePool (List);
  TraceExit (u"RunPfatFlash");
  return Result;
}

VOID
PrintPfatFailure (
  IN EFI_STATUS  Status,
  IN UINT64      ErrorCode
  )
{
  if (Status == EFI_LOAD_ERROR) {
    ConsolePrint (u"Error : PFAT interface error.\r\n");
  } else if (Status == EFI_INVALID_PARAMETER) {
    ConsolePrint (u"Error : PFAT write error.\r\n");
  } else if (Status == EFI_UNSUPPORTED) {
    ConsolePrint (u"ZAPCI : Extra Data communcation error in SMI!\r\n");
  } else if (Status == EFI_BAD_BUFFER_SIZE) {
    ConsolePrint (u"Error : PFAT update failed.\r\nError code : 0x%016llX\r\n", ErrorCode);
  }
}

VOID
ResetPfatState (
  VOID
  )
{
  mCheckedImage = NULL;
  mCheckedSize  = 0;
  mCheckedHdr   = 0;
  mCheckedCer   = 0;
}
