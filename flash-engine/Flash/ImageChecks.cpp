/** @file
  Checks of a new image before anything is written: its platform
  information, its kind (normal or secure), its size, the region match
  through ZAPCI 17h and the block plan of the chosen regions.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PrintLib.h>
#include <Library/MemoryAllocationLib.h>

#include "FlashEngine.h"
#include "EngineHelpers.h"
#include "EngineLog.h"
#include "EnginePackage.h"
#include "ZapciInternal.h"
#include "FlashEngineFlash.h"

UINT8           gPlatformRegionMap[REGION_MAP_BYTES];
UINT8           gFileRegionMap[REGION_MAP_BYTES];
REGION_SUMMARY  gPlatformRegionSummary[REGION_SUMMARY_TYPES];
REGION_SUMMARY  gFileRegionSummary[REGION_SUMMARY_TYPES];
UINT32          gPartialFlashSize;
BOOLEAN         gEcImagePresent;
BOOLEAN         gLayoutMatchedByDeviceMapOnly;
UINT32          gEcImageSize;

STATIC CHAR8    mSecurityFlashVersion[16];
STATIC BOOLEAN  mSecurityFlashVersionFound;

#define BVDT_YEAR_OFFSET     6
#define BVDT_MONTH_OFFSET    7
#define BVDT_DAY_OFFSET      8
#define BVDT_HOUR_OFFSET     10
#define BVDT_MINUTE_OFFSET   11
#define BVDT_SECOND_OFFSET   12
#define BVDT_VERSION_OFFSET  ENGINE_BVDT_VERSION_OFFSET
#define BVDT_MODEL_OFFSET    ENGINE_BVDT_MODEL_OFFSET
#define PACKAGE_DATA_SIZE_OFFSET  20
#define PACKAGE_DATA_OFFSET       24
#define OEM_LABEL_CUT             30
#define FSA_SECTOR_SIZE           0x10000U

// ---------------------------------------------------------------------------
// Region maps
// ---------------------------------------------------------------------------

BOOLEAN
GetRegionMapEntry (
  IN  CONST UINT8       *Map,
  IN  UINTN             Index,
  OUT REGION_MAP_ENTRY  *Entry
  )
{
  if ((Map == NULL) || (Entry == NULL) || (Index >= REGION_MAP_MAX_ENTRIES)) {
    return FALSE;
  }
  CopyMem (Entry, Map + Index * REGION_MAP_ENTRY_SIZE, sizeof (*Entry));
  return (BOOLEAN)(Entry->Type != REGION_TYPE_END);
}

VOID
GetBiosRegionEntry (
  IN  CONST UINT8       *Map OPTIONAL,
  OUT REGION_MAP_ENTRY  *Entry
  )
{
  REGION_MAP_ENTRY  Item;
  UINTN             Index;

  if ((Entry == NULL) || gEngineIsAmdProcessor) {
    return;
  }
  if (Map == NULL) {
    Map = gPlatformRegionMap;
  }
  for (Index = 0; GetRegionMapEntry (Map, Index, &Item); Index++) {
    if (Item.Type == REGION_TYPE_BIOS) {
      *Entry = Item;
      return;
    }
  }
}

CONST CHAR16 *
GetRegionTypeName (
  IN UINT8  Type
  )
{
  switch (Type) {
    case 0: return u"Descriptor";
    case 1: return u"BIOS";
    case 2: return u"ME";
    case 3: return u"GBE";
    case 4: return u"Platform Data";
    case 5:
    case 32: return u"Ignition ME";
    default: return u"Chipsetdefined";
  }
}

STATIC
VOID
ListRegionMap (
  IN  CONST CHAR16    *Title,
  IN  CONST UINT8     *Map,
  OUT REGION_SUMMARY  *Summary
  )
{
  REGION_MAP_ENTRY  Entry;
  UINTN             Index;
  BOOLEAN           Closed[REGION_SUMMARY_TYPES];

  SetMem (Closed, sizeof (Closed), 0);
  LevelPrint (4, u"%s", Title);
  for (Index = 0; GetRegionMapEntry (Map, Index, &Entry); Index++) {
    LevelPrint (4, u"TYPE: %2d, Offset: %8x, Size: %8x, Access: %x\n", Entry.Type, Entry.Offset, Entry.Size, Entry.Access);
    PrintDebug (u"TYPE: %2d, Offset: %8x, Size: %8x, Access: %x\n", Entry.Type, Entry.Offset, Entry.Size, Entry.Access);
    if (Entry.Type < REGION_SUMMARY_TYPES) {
      Summary[Entry.Type].Size  += Entry.Size;
      Summary[Entry.Type].Access = Entry.Access;
      if (Entry.Access == 0) {
        Closed[Entry.Type] = TRUE;
      }
    }
  }
  // A type with any closed entry counts as closed.
  for (Index = 0; Index < REGION_SUMMARY_TYPES; Index++) {
    if (Closed[Index]) {
      Summary[Index].Access = 0;
    }
  }
}

BOOLEAN
SMI_GetExternalRomMap (
  IN CONST UINT8  *Image OPTIONAL,
  IN UINT32       ImageSize
  )
{
  SMI_BUFFER  Buffer;
  UINT32      Address;
  UINT8       *Page;
  UINT8       *Own;
  BOOLEAN     PlatformOnly;
  UINT8       Status;
  UINTN       Attempt;
  UINTN       Copy;

  TraceEnter (u"SMI_GetExternalRomMap");
  Own          = NULL;
  PlatformOnly = FALSE;
  if ((Image == NULL) || (ImageSize == 0)) {
    Own = (UINT8 *)AllocateZeroPool (ZAPCI_PAGE_SIZE);
    if (Own == NULL) {
      TraceExit (u"SMI_GetExternalRomMap (Allocate buffer failed)");
      return FALSE;
    }
    Image        = Own;
    ImageSize    = ZAPCI_PAGE_SIZE;
    PlatformOnly = TRUE;
  }
  if (!ZapciAllocate (2 * ZAPCI_PAGE_SIZE, &Buffer, &Address) || (Address == 0)) {
    ReleaseSmiBuffer (&Buffer);
    FreePoolAndClear ((VOID **)&Own);
    TraceExit (u"SMI_GetExternalRomMap (Allocate buffer failed)");
    return FALSE;
  }
  Page = ZapciPointer (Address, 2 * ZAPCI_PAGE_SIZE);
  // Only what the caller has is copied: a short image is padded with zero.
  Copy = (ImageSize < ZAPCI_PAGE_SIZE) ? ImageSize : ZAPCI_PAGE_SIZE;
  CopyMem (Page + ZAPCI_PAGE_SIZE, Image, Copy);

  Status = ZAPCI_STATUS_NOT_CALLED;
  for (Attempt = 0; Attempt < g_sFunctionalSwitch.SMIErrorRetryCount; Attempt++) {
    if (Attempt != 0) {
      ZapciRetryWait ();
    }
    Status = AsmGetExternalRomMap (Address, Address + ZAPCI_PAGE_SIZE, ZAPCI_PAGE_SIZE);
    if (Status == ZAPCI_SUCCESS) {
      break;
    }
  }
  if (Status != ZAPCI_SUCCESS) {
    ReleaseSmiBuffer (&Buffer);
    FreePoolAndClear ((VOID **)&Own);
    TraceExit (u"SMI_GetExternalRomMap (17h failed)");
    ReportOemProgress (Status);
    return FALSE;
  }

  SetMem (gPlatformRegionMap, sizeof (gPlatformRegionMap), 0);
  SetMem (gFileRegionMap, sizeof (gFileRegionMap), 0);
  SetMem (gPlatformRegionSummary, sizeof (gPlatformRegionSummary), 0);
  SetMem (gFileRegionSummary, sizeof (gFileRegionSummary), 0);
  if (gEngineIsAmdProcessor) {
    gPlatformRegionMap[0] = REGION_TYPE_END;
    gFileRegionMap[0]     = REGION_TYPE_END;
  } else {
    CopyMem (gPlatformRegionMap, Page, REGION_MAP_BYTES);
    CopyMem (gFileRegionMap, Page + REGION_MAP_BYTES, REGION_MAP_BYTES);
  }
  ListRegionMap (u"Platform External Rom Map\n", gPlatformRegionMap, gPlatformRegionSummary);
  if (!PlatformOnly) {
    ListRegionMap (u"File External Rom Map\n", gFileRegionMap, gFileRegionSummary);
  } else {
    SetMem (gFileRegionMap, sizeof (gFileRegionMap), 0);
    gFileRegionMap[0] = REGION_TYPE_END;
  }

  ReleaseSmiBuffer (&Buffer);
  FreePoolAndClear ((VOID **)&Own);
  TraceExit (u"SMI_GetExternalRomMap");
  return TRUE;
}

BOOLEAN
GetExternalBiosRegion (
  OUT BOOLEAN  *Found,
  OUT UINT32   *Offset,
  OUT UINT32   *Size
  )
{
  REGION_MAP_ENTRY  Entry;

  *Found  = FALSE;
  *Offset = 0;
  *Size   = 0;
  if (!SMI_GetExternalRomMap (NULL, 0)) {
    return FALSE;
  }
  SetMem (&Entry, sizeof (Entry), 0);
  Entry.Type = REGION_TYPE_END;
  GetBiosRegionEntry (NULL, &Entry);
  if (Entry.Type == REGION_TYPE_BIOS) {
    *Found  = TRUE;
    *Offset = Entry.Offset;
    *Size   = Entry.Size;
  }
  return TRUE;
}

BOOLEAN
DumpExternalRomMap (
  VOID
  )
{
  REGION_MAP_ENTRY  Entry;
  UINTN             Index;

  if (!SMI_GetExternalRomMap (NULL, 0)) {
    return FALSE;
  }
  for (Index = 0; GetRegionMapEntry (gPlatformRegionMap, Index, &Entry); Index++) {
    ConsolePrint (u"TYPE: %2d  DESP: %14s Offset: %8x Size: %8x  Access: %x\n", Entry.Type,
                  GetRegionTypeName (Entry.Type), Entry.Offset, Entry.Size, Entry.Access);
  }
  return TRUE;
}

// ---------------------------------------------------------------------------
// Platform information and markers
// ---------------------------------------------------------------------------

/// Widens the ASCII text at Text (bounded by End) into Out (OutChars).
STATIC
VOID
WidenBounded (
  IN  CONST UINT8  *Text,
  IN  CONST UINT8  *End,
  OUT CHAR16       *Out,
  IN  UINTN        OutChars
  )
{
  UINTN  Index;

  for (Index = 0; (Index + 1 < OutChars) && (Text + Index < End) && (Text[Index] != 0); Index++) {
    Out[Index] = (CHAR16)Text[Index];
  }
  Out[Index] = 0;
}

EFI_STATUS
GetPlatformInfoFromImageBuffer (
  IN  CONST UINT8    *Image,
  IN  UINT32         ImageSize,
  OUT PLATFORM_INFO  *Info
  )
{
  UINT32       Offset;
  CONST UINT8  *Bvdt;
  CONST UINT8  *End;
  CHAR16       Text[256];
  UINT32       LabelOffset;
  UINT32       LabelLength;

  TraceEnter (u"GetPlatformInfoFromImageBuffer");
  if ((Image == NULL) || (Info == NULL) || !FindBvdtTable (Image, ImageSize, &Offset) ||
      (Offset + BVDT_MODEL_OFFSET >= ImageSize)) {
    TraceExit (u"GetPlatformInfoFromImageBuffer (can't find BVDT)");
    return EFI_UNSUPPORTED;
  }
  LevelPrint (4, u" BVDT Location : 0x%x\n", Offset);
  Bvdt = Image + Offset;
  End  = Image + ImageSize;

  //
  // Each text is read within its field: '$' and at most its field's size.
  //
  WidenBounded (Bvdt + BVDT_VERSION_OFFSET, End, Text, 1 + ENGINE_BVDT_VERSION_CHARS + 1);
  if (Text[0] != u'$') {
    TraceExit (u"GetPlatformInfoFromImageBuffer (incorrect format)");
    return EFI_UNSUPPORTED;
  }
  StrnCpyS (Info->Version, PLATFORM_INFO_VERSION_LENGTH, Text + 1, PLATFORM_INFO_VERSION_LENGTH - 1);
  WidenBounded (Bvdt + BVDT_MODEL_OFFSET, End, Text, 1 + ENGINE_BVDT_MODEL_CHARS + 1);
  if (Text[0] != u'$') {
    TraceExit (u"GetPlatformInfoFromImageBuffer (incorrect format)");
    return EFI_UNSUPPORTED;
  }
  StrnCpyS (Info->ModelName, PLATFORM_INFO_MODEL_LENGTH, Text + 1, PLATFORM_INFO_MODEL_LENGTH - 1);

  if (Bvdt[BVDT_YEAR_OFFSET] == 0) {
    StrnCpyS (Info->BuildDate, PLATFORM_INFO_BUILD_DATE_LENGTH, u"N/A", 3);
  } else {
    UnicodeSPrint (Info->BuildDate, sizeof (Info->BuildDate), u"%02x/%02x/20%02x %02x:%02x:%02x",
                   (UINTN)Bvdt[BVDT_MONTH_OFFSET], (UINTN)Bvdt[BVDT_DAY_OFFSET], (UINTN)Bvdt[BVDT_YEAR_OFFSET],
                   (UINTN)Bvdt[BVDT_HOUR_OFFSET], (UINTN)Bvdt[BVDT_MINUTE_OFFSET], (UINTN)Bvdt[BVDT_SECOND_OFFSET]);
  }

  if (IsVendorId (0x1028) && FindOpLabelMarker (Image, ImageSize, &LabelOffset, &LabelLength)) {
    WidenBounded (Image + LabelOffset + LabelLength, End, Text, 256);
    if (StrLen (Text) > OEM_LABEL_CUT) {
      Text[OEM_LABEL_CUT] = 0;
    }
    UnicodeSPrint (Info->OemLabel, sizeof (Info->OemLabel), u" [%s]", Text);
  }
  TraceExit (u"GetPlatformInfoFromImageBuffer");
  return EFI_SUCCESS;
}

BOOLEAN
GetSecurityFlashVersion (
  IN  CONST UINT8  *Image,
  IN  UINT32       ImageSize,
  OUT CHAR8        Text[16]
  )
{
  UINT32  Offset;
  UINT32  Length;
  UINTN   Index;

  SetMem (Text, 16, 0);
  if ((Image == NULL) || !FindEfiDriverMarker (Image, ImageSize, &Offset, &Length)) {
    return FALSE;
  }
  Offset += Length;
  for (Index = 0; (Index < 15) && (Offset + Index < ImageSize) && (Image[Offset + Index] != 0); Index++) {
    Text[Index] = (CHAR8)Image[Offset + Index];
  }
  return TRUE;
}

BOOLEAN
GetSavedSecurityFlashVersion (
  OUT CHAR8  Text[16]
  )
{
  CopyMem (Text, mSecurityFlashVersion, sizeof (mSecurityFlashVersion));
  return mSecurityFlashVersionFound;
}

/// Kept for the secure-image check of the main sequence.
VOID
RecordSecurityFlashVersion (
  IN CONST UINT8  *Image,
  IN UINT32       ImageSize
  )
{
  mSecurityFlashVersionFound = GetSecurityFlashVersion (Image, ImageSize, mSecurityFlashVersion);
}

/// Finds a package block by its signature text ('#' stands for '$').
STATIC
BOOLEAN
FindPackageBlock (
  IN  CONST UINT8  *Image,
  IN  UINT32       ImageSize,
  IN  CONST CHAR8  *Text,
  OUT UINT32       *Offset,
  OUT UINT32       *DataSize
  )
{
  CHAR8  Signature[16];

  BuildSignature (Signature, Text, sizeof (Signature));
  if (!FindPattern (Image, ImageSize, Signature, sizeof (Signature), Offset)) {
    return FALSE;
  }
  if ((UINT64)*Offset + PACKAGE_DATA_OFFSET > ImageSize) {
    return FALSE;
  }
  CopyMem (DataSize, Image + *Offset + PACKAGE_DATA_SIZE_OFFSET, sizeof (UINT32));
  return TRUE;
}

BOOLEAN
FindImageBlock (
  IN  CONST UINT8  *Image,
  IN  UINT32       ImageSize,
  IN  CONST CHAR8  *Text,
  OUT UINT32       *Offset,
  OUT UINT32       *DataSize
  )
{
  return FindPackageBlock (Image, ImageSize, Text, Offset, DataSize);
}

BOOLEAN
GetSecureImage (
  IN  CONST UINT8  *Image,
  IN  UINT32       ImageSize,
  OUT UINT32       *BiosOffset,
  OUT UINT32       *BiosSize
  )
{
  UINT32  Offset;
  UINT32  DataSize;

  TraceEnter (u"GetSecureImage");
  LevelPrint (4, u"m_dwRunInputDataSize = 0x%x\n", ImageSize);
  if (!FindPackageBlock (Image, ImageSize, "#_QFLASH_BIOSIMG", &Offset, &DataSize) ||
      ((UINT64)Offset + PACKAGE_DATA_OFFSET + DataSize > ImageSize)) {
    TraceExit (u"GetSecureImage (Can't find BIOS image)");
    return FALSE;
  }
  *BiosSize   = DataSize;
  *BiosOffset = Offset + PACKAGE_DATA_OFFSET;
  LevelPrint (4, u"BIOS image size = 0x%x, Offset = 0x%x\n", *BiosSize, *BiosOffset);
  if (!FindPackageBlock (Image, ImageSize, "#_QFLASH_EC_IMG_", &Offset, &DataSize) || (DataSize == 0)) {
    TraceExit (u"GetSecureImage");
    return TRUE;
  }
  // The EC block must lie inside the image and fit the EC buffer.
  if (((UINT64)Offset + PACKAGE_DATA_OFFSET + DataSize > ImageSize) || (DataSize > ENGINE_EC_IMAGE_SIZE) ||
      ((UINT32)SMI_EcIsSupport (DataSize) == 0xFFFFFFFFU) || (m_pbyEcImage == NULL)) {
    TraceExit (u"GetSecureImage (EC image not supported)");
    return FALSE;
  }
  gEcImagePresent = TRUE;
  gEcImageSize    = DataSize;
  CopyMem (m_pbyEcImage, Image + Offset + PACKAGE_DATA_OFFSET, DataSize);
  TraceExit (u"GetSecureImage");
  return TRUE;
}

BOOLEAN
NewFSACheck (
  IN UINT32  FileSize
  )
{
  FUNCTIONAL_SWITCH  *S;

  TraceEnter (u"NewFSACheck");
  S = &g_sFunctionalSwitch;
  LevelPrint (4, u" Offset = 0x%08x\n Size = 0x%08x\n Address = 0x%08x\n", S->UpdateOffset, S->UpdateSize, S->UpdateAddress);
  gPartialFlashSize = 0;
  if (S->UpdateAddress == 0) {
    ConsolePrint (u"Error: Bad argument. Update Address is 0 \r\n");
    TraceExit (u"NewFSACheck (Address is 0)");
    return FALSE;
  }
  if (S->UpdateAddress < GetRomBaseAddress ()) {
    ConsolePrint (u"Error: Bad argument. Update Address must higher than 0x%lX\r\n", (UINT64)GetRomBaseAddress ());
    TraceExit (u"NewFSACheck (Address not in ROM area)");
    return FALSE;
  }
  if (S->UpdateOffset > FileSize) {
    ConsolePrint (u"Error: File offest 0x%x is bigger than file size 0x%x\r\n", S->UpdateOffset, FileSize);
    TraceExit (u"NewFSACheck (Offset is bigger then image size)");
    return FALSE;
  }
  if (S->UpdateSize == 0) {
    S->UpdateSize = FileSize - S->UpdateOffset;
  }
  if ((UINT64)S->UpdateOffset + S->UpdateSize > FileSize) {
    ConsolePrint (u"Error: File offest + size 0x%x is bigger than file size 0x%x\r\n", S->UpdateOffset + S->UpdateSize, FileSize);
    TraceExit (u"NewFSACheck (The end of update block is bigger the image size)");
    return FALSE;
  }
  if ((FileSize % FSA_SECTOR_SIZE) != 0) {
    ConsolePrint (u"Error: File size msut be sector size alignment.\r\n");
    TraceExit (u"NewFSACheck (Update size is not the multiple of 4KB)");
    return FALSE;
  }
  // The range written must stay inside the flash part.
  if ((UINT64)S->UpdateAddress + S->UpdateSize > (UINT64)GetRomBaseAddress () + RomSize) {
    ConsolePrint (u"Error: Bad argument. Update range leaves the ROM area\r\n");
    TraceExit (u"NewFSACheck (Range not in ROM area)");
    return FALSE;
  }
  gPartialFlashSize = S->UpdateSize;
  TraceExit (u"NewFSACheck");
  return TRUE;
}

BOOLEAN
IsBiosOnlyImg (
  IN CONST UINT8  *Image,
  IN UINT32       ImageSize
  )
{
  UINT32  Offset;
  UINT32  DataSize;
  UINT32  BiosSize;

  if (!SMI_GetExternalRomMap (NULL, 0)) {
    return FALSE;
  }
  BiosSize = ImageSize;
  if (FindPackageBlock (Image, ImageSize, "#_QFLASH_BIOSIMG", &Offset, &DataSize)) {
    BiosSize = DataSize;
  } else if (!GetPfatBiosSize (Image, ImageSize, &BiosSize)) {
    BiosSize = ImageSize;
  }
  return (BOOLEAN)((gPlatformRegionSummary[REGION_TYPE_BIOS].Size != 0) &&
                   (BiosSize == gPlatformRegionSummary[REGION_TYPE_BIOS].Size));
}

// ---------------------------------------------------------------------------
// Layout of the new image against the running flash
// ---------------------------------------------------------------------------

//
// The flash device map as the image build lays it down: "VFDM", the map's
// size, the header length and the entry size, then the entries; an entry
// names its region by a type GUID, an identity, an offset and a size (the
// digest behind them changes with every build and is not compared).
//
#define DEVICE_MAP_BLOCK           0x1000
#define DEVICE_MAP_MIN_HEADER      20
#define DEVICE_MAP_MIN_ENTRY       52
#define DEVICE_MAP_REGION_BYTES    48      ///< type, identity, offset, size

STATIC
BOOLEAN
IsDeviceMapAt (
  IN CONST UINT8  *Block,
  OUT UINT32      *Size,
  OUT UINT32      *HeaderLength,
  OUT UINT32      *EntrySize
  )
{
  if ((Block[0] != 'V') || (Block[1] != 'F') || (Block[2] != 'D') || (Block[3] != 'M')) {
    return FALSE;
  }
  *Size         = ReadUnaligned32 ((CONST UINT32 *)(Block + 4));
  *HeaderLength = ReadUnaligned32 ((CONST UINT32 *)(Block + 8));
  *EntrySize    = ReadUnaligned32 ((CONST UINT32 *)(Block + 12));
  return (BOOLEAN)((*Size <= DEVICE_MAP_BLOCK) && (*HeaderLength >= DEVICE_MAP_MIN_HEADER) &&
                   (*HeaderLength <= *Size) && (*EntrySize >= DEVICE_MAP_MIN_ENTRY));
}

//
// The running flash's bytes at Address (RomSize-relative offset Offset).
//
STATIC
BOOLEAN
ReadRunningFlash (
  IN  UINT32  Offset,
  IN  UINT32  Length,
  OUT UINT8   *Buffer
  )
{
  return (BOOLEAN)(SMI_ReadRom (GetRomBaseAddress () + Offset, Length, Buffer) == ZAPCI_SUCCESS);
}

STATIC
BOOLEAN
LayoutMismatch (
  IN CONST CHAR16  *What,
  IN UINT32        Address,
  IN CONST CHAR16  *Detail
  )
{
  PrintError (u"Error: The new image does not fit this board: its %s at %08Xh %s.\r\n", What, Address, Detail);
  LevelPrint (4, u"CheckImageLayout: %s at %08Xh %s\n", What, Address, Detail);
  TraceExit (u"CheckImageLayout (layout does not match the board)");
  return FALSE;
}

//
// Regions of these kinds carry a digest that the integrity check of the
// primary BIOS verifies at every boot: the firmware volumes, the version
// table and the microcode. The map's own block is a region of its own kind.
//
STATIC CONST UINT8  mFvRegionType[16]        = { 0x58, 0xE7, 0xE8, 0xB5, 0xE6, 0xA7, 0x8B, 0x4C, 0xAB, 0x85, 0xFF, 0x2A, 0x95, 0x9B, 0x99, 0xBA };
STATIC CONST UINT8  mBvdtRegionType[16]      = { 0xFC, 0x5D, 0x41, 0x32, 0x06, 0xD1, 0xC7, 0x48, 0x9E, 0xB5, 0x80, 0x6C, 0x11, 0x4D, 0xD1, 0x07 };
STATIC CONST UINT8  mMicrocodeRegionType[16] = { 0xF8, 0x66, 0x98, 0xB4, 0xD2, 0x8C, 0xE4, 0x49, 0xA1, 0x6D, 0xB6, 0x0F, 0xBE, 0xC3, 0x1C, 0x4B };
STATIC CONST UINT8  mMapRegionType[16]       = { 0xA0, 0xC1, 0x78, 0xF0, 0x52, 0xFC, 0x3F, 0x4C, 0xBE, 0x1F, 0xD6, 0x88, 0x81, 0x5A, 0x62, 0xC0 };

#define DEVICE_MAP_FD_BASE_OFFSET  20      ///< FdBaseAddress, in headers of 28 bytes and more
#define DEVICE_MAP_OFFSET_FIELD    32      ///< RegionOffset in an entry
#define DEVICE_MAP_SIZE_FIELD      40      ///< RegionSize in an entry

#define AREA_WRITTEN  BIT0
#define AREA_KEPT     BIT1

STATIC
CONST CHAR16 *
HashedRegionName (
  IN CONST UINT8  *Type
  )
{
  if (CompareMem (Type, mFvRegionType, 16) == 0) {
    return u"firmware volume";
  }
  if (CompareMem (Type, mBvdtRegionType, 16) == 0) {
    return u"BIOS version table";
  }
  if (CompareMem (Type, mMicrocodeRegionType, 16) == 0) {
    return u"microcode";
  }
  return NULL;
}

//
// What the flash step does with [Start, Start + Size): AREA_WRITTEN when a
// block of it is written, AREA_KEPT when a block of it is left or a
// protected area of the ROM map lies in it (its bytes come from the running
// flash), both when it is split.
//
STATIC
UINT8
AreaFate (
  IN UINT64  Start,
  IN UINT64  Size
  )
{
  UINT32  Count;
  UINT32  Index;
  UINT64  BlockStart;
  UINT8   Fate;

  Fate  = 0;
  Count = GetFlashBlockCount ();
  for (Index = 0; (Index < Count) && (Index < FLASH_BLOCK_TABLE_MAX); Index++) {
    BlockStart = BlockTable[Index].Address;
    if ((BlockStart < Start + Size) && (Start < BlockStart + BlockTable[Index].Size)) {
      Fate |= (BlockTable[Index].Flag == 0) ? AREA_WRITTEN : AREA_KEPT;
    }
  }
  for (Index = 0; Index < PROTECT_AREA_ROWS; Index++) {
    if ((gProtectAreaTable.Start[Index] != 0) && (gProtectAreaTable.Start[Index] < Start + Size) &&
        (Start <= gProtectAreaTable.End[Index])) {
      Fate |= AREA_KEPT;
    }
  }
  return Fate;
}

//
// The regions the new flash device map hashes must end up as that map says,
// or as the running map says when the map is kept: a region whose digest
// changes is written whole exactly when the map's block is written. Default
// settings keep the ROM map's areas (the volumes, the microcode), so an image
// whose code changed would leave the new map over the old code, and the next
// boot would fail the integrity check and run from the golden chip for good.
// Such an update is refused here, before anything is written.
// ImageMap: the map in the working image at map offset MapOffset; RunningMap:
// the running flash's block there (a map naming the same regions), or NULL
// when the running map is unfinished: a region is then the same when the
// running flash holds the image's bytes.
//
STATIC
BOOLEAN
IsRegionHeldByFlash (
  IN CONST UINT8  *Image,
  IN UINT64       Address,
  IN UINT64       Size
  )
{
  UINT8    *Buffer;
  UINT64   Done;
  UINT32   Chunk;
  UINT64   Offset;
  BOOLEAN  Same;

  Offset = Address - GetRomBaseAddress ();
  if ((Address < GetRomBaseAddress ()) || (Offset + Size > RomSize)) {
    return FALSE;
  }
  Buffer = (UINT8 *)AllocatePool (DEVICE_MAP_BLOCK);
  if (Buffer == NULL) {
    return FALSE;
  }
  Same = TRUE;
  for (Done = 0; Same && (Done < Size); Done += Chunk) {
    Chunk = (UINT32)((Size - Done < DEVICE_MAP_BLOCK) ? (Size - Done) : DEVICE_MAP_BLOCK);
    Same  = (BOOLEAN)(ReadRunningFlash ((UINT32)(Offset + Done), Chunk, Buffer) &&
                      (CompareMem (Buffer, Image + Offset + Done, Chunk) == 0));
  }
  FreePool (Buffer);
  return Same;
}

STATIC
BOOLEAN
CheckKeptHashedRegions (
  IN CONST UINT8  *Image,
  IN CONST UINT8  *ImageMap,
  IN CONST UINT8  *RunningMap OPTIONAL,
  IN UINT32       MapOffset,
  IN UINT32       Size,
  IN UINT32       HeaderLength,
  IN UINT32       EntrySize
  )
{
  UINT64        MapAddress;
  UINT64        FdBase;
  UINT64        RegionAddress;
  UINT64        RegionSize;
  UINT32        Entry;
  UINT8         MapFate;
  UINT8         Fate;
  CONST CHAR16  *Name;

  if (IsSecureDataFlag () || g_sFunctionalSwitch.FlatForceFlash || g_sFunctionalSwitch.UpdateFSA ||
      g_sFunctionalSwitch.AmdDualROM) {
    return TRUE;                // these write the areas they name, or every block
  }
  MapAddress = (UINT64)GetRomBaseAddress () + MapOffset;
  FdBase     = 0;
  if (HeaderLength >= DEVICE_MAP_FD_BASE_OFFSET + sizeof (UINT64)) {
    FdBase = ReadUnaligned64 ((CONST UINT64 *)(ImageMap + DEVICE_MAP_FD_BASE_OFFSET));
  } else {
    //
    // Maps without the base field count from where their own entry puts them.
    //
    for (Entry = HeaderLength; Entry + EntrySize <= Size; Entry += EntrySize) {
      if (CompareMem (ImageMap + Entry, mMapRegionType, 16) == 0) {
        FdBase = MapAddress - ReadUnaligned64 ((CONST UINT64 *)(ImageMap + Entry + DEVICE_MAP_OFFSET_FIELD));
        break;
      }
    }
  }
  if (FdBase == 0) {
    LevelPrint (4, u"CheckKeptHashedRegions: the map names no base\n");
    return TRUE;
  }
  MapFate = AreaFate (MapAddress, DEVICE_MAP_BLOCK);
  for (Entry = HeaderLength; Entry + EntrySize <= Size; Entry += EntrySize) {
    Name = HashedRegionName (ImageMap + Entry);
    if ((Name == NULL) || ((RunningMap != NULL) && (CompareMem (ImageMap + Entry, RunningMap + Entry, EntrySize) == 0))) {
      continue;                 // not hashed, or the same bytes as the running flash's
    }
    RegionAddress = FdBase + ReadUnaligned64 ((CONST UINT64 *)(ImageMap + Entry + DEVICE_MAP_OFFSET_FIELD));
    RegionSize    = ReadUnaligned64 ((CONST UINT64 *)(ImageMap + Entry + DEVICE_MAP_SIZE_FIELD));
    Fate          = AreaFate (RegionAddress, RegionSize);
    if ((Fate != MapFate) && ((RunningMap != NULL) || !IsRegionHeldByFlash (Image, RegionAddress, RegionSize))) {
      PrintError (u"Error: The new image changes its %s at %08Xh, which these settings keep: the flash would not match its flash device map and the board would not pass its integrity check. Nothing has been written; update every area (-all) to write it.\r\n",
                  Name, (UINT32)RegionAddress);
      LevelPrint (4, u"CheckKeptHashedRegions: region %08Xh fate %d, map fate %d\n", (UINT32)RegionAddress, (UINTN)Fate, (UINTN)MapFate);
      return FALSE;
    }
  }
  return TRUE;
}

//
// The running map's block holds a map cut off while it was programmed: from
// some byte on it is erased, and before that byte its header and the region
// fields of its entries are those of the image's map (digests may differ).
// An erased block counts too.
//
STATIC
BOOLEAN
IsRunningMapUnfinished (
  IN CONST UINT8  *ImageMap,
  IN CONST UINT8  *RunningBlock,
  IN UINT32       Size,
  IN UINT32       HeaderLength,
  IN UINT32       EntrySize
  )
{
  UINT32  Tail;
  UINT32  At;

  Tail = DEVICE_MAP_BLOCK;
  while ((Tail > 0) && (RunningBlock[Tail - 1] == 0xFF)) {
    Tail--;
  }
  if (Tail >= Size) {
    return FALSE;               // the whole map is there
  }
  for (At = 0; At < Tail; At++) {
    if ((At >= HeaderLength) && ((At - HeaderLength) % EntrySize >= DEVICE_MAP_REGION_BYTES)) {
      continue;                 // a digest byte
    }
    if (RunningBlock[At] != ImageMap[At]) {
      return FALSE;
    }
  }
  return TRUE;
}

//
// The running BIOS names itself (model or version) from its own version
// table; it names neither when that table is gone, and the platform
// information then reads "N/A" (or nothing) for both.
//
STATIC
BOOLEAN
IsNamed (
  IN CONST CHAR16  *Text
  )
{
  return (BOOLEAN)((Text[0] != 0) && (StrCmp (Text, u"N/A") != 0));
}

STATIC
BOOLEAN
RunningBiosHasVersionTable (
  VOID
  )
{
  return (BOOLEAN)(IsNamed (g_sCurrentPlatformInfo.ModelName) || IsNamed (g_sCurrentPlatformInfo.Version));
}

BOOLEAN
CheckImageLayout (
  IN CONST UINT8  *Image,
  IN UINT32       RomSizeIn
  )
{
  UINT8   *Running;
  BOOLEAN MapMustDecide;
  BOOLEAN MapMatched;
  BOOLEAN RunningTableThere;
  UINT32  Table;
  UINT32  Offset;
  UINT32  Size;
  UINT32  HeaderLength;
  UINT32  EntrySize;
  UINT32  RunningSize;
  UINT32  RunningHeaderLength;
  UINT32  RunningEntrySize;
  UINT32  Entry;
  CHAR16  Detail[64];
  BOOLEAN Result;

  TraceEnter (u"CheckImageLayout");
  gLayoutMatchedByDeviceMapOnly = FALSE;
  if ((Image == NULL) || (RomSizeIn == 0)) {
    TraceExit (u"CheckImageLayout (no image)");
    return FALSE;
  }
  Running = (UINT8 *)AllocateZeroPool (DEVICE_MAP_BLOCK);
  if (Running == NULL) {
    PrintError (u"Error: Allocate layout check buffer failed\r\n");
    TraceExit (u"CheckImageLayout (allocate failed)");
    return FALSE;
  }
  Result            = TRUE;
  MapMustDecide     = FALSE;
  MapMatched        = FALSE;
  RunningTableThere = FALSE;
  Table             = 0;

  //
  // The version table: the running BIOS must keep its own table at the
  // address where the new image has its table.
  //
  if (FindBvdtTable (Image, RomSizeIn, &Table)) {
    if (!ReadRunningFlash (Table, ENGINE_BVDT_SIZE, Running)) {
      Result = LayoutMismatch (u"BIOS version table", GetRomBaseAddress () + Table, u"cannot be compared: the flash read failed");
    } else if (!FindBvdtMarker (Running, ENGINE_BVDT_SIZE, &Offset, NULL) || (Offset != 0)) {
      //
      // Only the signature is asked of the running table: an update cut off
      // while the table was being programmed leaves the rest of it unfinished,
      // and running the same update again must be able to complete it.
      //
      if (RunningBiosHasVersionTable ()) {
        Result = LayoutMismatch (u"BIOS version table", GetRomBaseAddress () + Table, u"is not where the running BIOS keeps its own");
      } else {
        //
        // The running BIOS has no version table at all (an update cut off
        // between the erase and the program of the table's block leaves a
        // board that starts without one): the flash device map is the layout
        // evidence left, and it alone decides. It must be there and match.
        //
        LevelPrint (4, u"CheckImageLayout: the running BIOS has no version table; the flash device map decides\n");
        MapMustDecide = TRUE;
      }
    } else {
      RunningTableThere = TRUE;
    }
  }

  //
  // The flash device map (in a 4 KiB block of its own): the running flash
  // must carry a map in the same block naming the same regions.
  //
  for (Offset = 0; Result && (Offset + DEVICE_MAP_BLOCK <= RomSizeIn); Offset += DEVICE_MAP_BLOCK) {
    if (!IsDeviceMapAt (Image + Offset, &Size, &HeaderLength, &EntrySize)) {
      continue;
    }
    if (!ReadRunningFlash (Offset, DEVICE_MAP_BLOCK, Running)) {
      Result = LayoutMismatch (u"flash device map", GetRomBaseAddress () + Offset, u"cannot be compared: the flash read failed");
      break;
    }
    //
    // An update cut off in the map's block leaves it erased or half
    // programmed. The version table, where the image has it and naming the
    // running BIOS, then decides alone, and a region the image changes counts
    // as kept when the flash already holds its bytes.
    //
    if (IsRunningMapUnfinished (Image + Offset, Running, Size, HeaderLength, EntrySize) && RunningTableThere &&
        RunningBiosHasVersionTable ()) {
      LevelPrint (4, u"CheckImageLayout: the running flash device map is unfinished; the version table decides\n");
      if (!CheckKeptHashedRegions (Image, Image + Offset, NULL, Offset, Size, HeaderLength, EntrySize)) {
        Result = FALSE;
        TraceExit (u"CheckImageLayout (the image changes areas these settings keep)");
      }
      break;
    }
    if (!IsDeviceMapAt (Running, &RunningSize, &RunningHeaderLength, &RunningEntrySize)) {
      Result = LayoutMismatch (u"flash device map", GetRomBaseAddress () + Offset, u"is not where the running BIOS keeps its own");
      break;
    }
    if ((RunningSize != Size) || (RunningHeaderLength != HeaderLength) || (RunningEntrySize != EntrySize)) {
      Result = LayoutMismatch (u"flash device map", GetRomBaseAddress () + Offset, u"has another form than the running BIOS's");
      break;
    }
    for (Entry = HeaderLength; Entry + EntrySize <= Size; Entry += EntrySize) {
      if (CompareMem (Image + Offset + Entry, Running + Entry, DEVICE_MAP_REGION_BYTES) != 0) {
        UnicodeSPrint (Detail, sizeof (Detail), u"names region %u not as the running BIOS's does",
                       (Entry - HeaderLength) / EntrySize + 1);
        Result = LayoutMismatch (u"flash device map", GetRomBaseAddress () + Offset, Detail);
        break;
      }
    }
    MapMatched = Result;
    if (MapMatched && !CheckKeptHashedRegions (Image, Image + Offset, Running, Offset, Size, HeaderLength, EntrySize)) {
      Result = FALSE;
      TraceExit (u"CheckImageLayout (the image changes areas these settings keep)");
    }
    break;                      // the first map decides
  }
  if (Result && MapMustDecide && !MapMatched) {
    Result = LayoutMismatch (u"BIOS version table", GetRomBaseAddress () + Table,
                             u"cannot be compared: the running BIOS has none, and the image has no flash device map");
  }
  gLayoutMatchedByDeviceMapOnly = (BOOLEAN)(Result && MapMustDecide);

  FreePool (Running);
  if (Result) {
    TraceExit (u"CheckImageLayout");
  }
  return Result;
}
