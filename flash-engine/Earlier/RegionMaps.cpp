/** @file
  The two region maps the BIOS reports through ZAPCI 17h (the flash part as
  it is, and the new image), the per-block plan for descriptor regions, and
  the placement of a region-only ("alone") image into the new-image buffer.

  Safety rules of the placement: the image goes into the first selected
  region it matched and only that region is planned for writing; the region
  is filled with the erased value before the copy, so a shorter image never
  leaves behind what the buffer held from an earlier load; every copy ends
  inside the region, the ROM size and the new-image buffer, and the EC part
  of a combined image inside the EC buffer. Anything else is refused with a
  message before a byte is written.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/PhysicalAddressLib.h>

#include "EarlierEngine.h"
#include "EarlierInternal.h"
#include "EngineHelpers.h"
#include "EngineLog.h"
#include "EngineInit.h"
#include "CommandFilter.h"
#include "ZapciCalls.h"
#include "FlashEngineFlash.h"

// Reads the flash region map through ZAPCI 17h into records shared by the whole module, then uses
// them to flag flash blocks and to position an image that covers a single region. In the block
// table, flag 0 plans a block for writing and flag 1 leaves it out. A region image enters through
// AloneFlashRegionMap or AloneFlashRegionMap_S, which set AloneFlashMode so that
// SMI_DescriptorRegionMap stops after the current map. Without that mode or a map query, it goes
// on to compare both maps and replan the blocks. Matching and placement take their offsets and
// sizes from gCurrentRegionMap, so the map must be read first.
REGION_RECORD  gCurrentRegionMap[RegionRecordCount];
REGION_RECORD  gNewRegionMap[RegionRecordCount];
// Set when the current list holds an entry of type 20h. From then on an ME image is matched
// against that record, by exact size, and the plain ME record no longer matches.
BOOLEAN        MeIgnRegionFound = FALSE;
// Must be TRUE before SMI_DescriptorRegionMap is called for a region image. Otherwise that image
// would be held to the comparison of the two maps.
BOOLEAN        AloneFlashMode   = FALSE;

// RegionRecordCount stands for "no target": it is the array size, so it can't be mistaken for a
// record. PlaceIntoRegion restores it on entry and stores a real index after the placement is
// complete.
STATIC REGION_RECORD_INDEX  mAloneTarget = RegionRecordCount;

REGION_RECORD_INDEX
GetAloneFlashTarget (
  VOID
  )
{
  // The result must be compared with RegionRecordCount before it is used as an index into a region
  // map.
  return mAloneTarget;
}

// ---------------------------------------------------------------------------
// Selection and block flags
// ---------------------------------------------------------------------------

BOOLEAN
IsRegionSelected (
  VOID
  )
{
  CONST FUNCTIONAL_SWITCH  *S;

  // The EC switches are not counted here: an EC update without a region switch gives FALSE, and
  // SMI_DescriptorRegionMap then leaves the block flags as they are.
  S = &g_sFunctionalSwitch;
  return (BOOLEAN)(S->Bios || S->ME || S->GbE || S->DESC || S->PlatformData);
}

BOOLEAN
IsEcWithBios (
  VOID
  )
{
  return (BOOLEAN)(g_sFunctionalSwitch.UpdateEcWithBiosAndPercentage || g_sFunctionalSwitch.UpdateEcWithBios);
}

STATIC
UINT8
RegionSelectFlag (
  IN REGION_RECORD_INDEX  Index
  )
{
  switch (Index) {
    case RegionRecordDesc:         return g_sFunctionalSwitch.DESC;
    case RegionRecordBios:         return g_sFunctionalSwitch.Bios;
    case RegionRecordMe:           return g_sFunctionalSwitch.ME;
    case RegionRecordGbe:          return g_sFunctionalSwitch.GbE;
    case RegionRecordPlatformData: return g_sFunctionalSwitch.PlatformData;
    // RegionRecordMeIgn lands here and yields 0. It has no switch of its own, so MatchRegions
    // works out its match separately from the ME switch.
    default:                       return 0;
  }
}

/// The record that stands for the ME region in the alone paths.
STATIC
REGION_RECORD_INDEX
AloneMeRecord (
  VOID
  )
{
  return MeIgnRegionFound ? RegionRecordMeIgn : RegionRecordMe;
}

/// First flash address of Region and its last (both 64-bit: no wrap).
STATIC
VOID
RegionRange (
  IN  CONST REGION_RECORD  *Region,
  OUT UINT64               *First,
  OUT UINT64               *Last
  )
{
  *First = (UINT64)GetRomBaseAddress () + Region->Offset;
  *Last  = *First + Region->Size - 1;
}

STATIC
VOID
UseWholeBlockTable (
  VOID
  )
{
  SetBlockCount (GetFlashBlockCount ());
}

VOID
SetRegionBlockFlags (
  IN CONST REGION_RECORD  *Region,
  IN UINT8                Flag
  )
{
  UINT64  First;
  UINT64  Last;

  // An empty region has no last byte: RegionRange would put Last one below First, so it is dropped
  // here before the range is computed.
  if ((Region == NULL) || (Region->Size == 0)) {
    return;
  }
  RegionRange (Region, &First, &Last);
  // The block flags are set by 32-bit address, so a region that starts above 4 GB can't be
  // expressed. Truncating First would flag blocks at an unrelated low address.
  if (First > MAX_UINT32) {
    return;
  }
  UseWholeBlockTable ();
  // A region that runs over 4 GB is cut at the top. With base FF000000h, offset FFF000h and size
  // 2000h, First is FFFFF000h and Last 100000FFFh, which is passed on as FFFFFFFFh.
  SetBlockFlagByAddress ((UINT32)First, (Last > MAX_UINT32) ? MAX_UINT32 : (UINT32)Last, Flag);
}

VOID
SetBlockFlagsOutsideRegion (
  IN CONST REGION_RECORD  *Region,
  IN UINT8                Flag
  )
{
  UINT64  First;
  UINT64  Last;
  UINT32  Index;
  UINT32  Count;

  if (Region == NULL) {
    return;
  }
  RegionRange (Region, &First, &Last);
  Count = GetFlashBlockCount ();
  // The index is held under both the reported block count and the table's capacity, so a larger
  // count can't lead past the end of BlockTable.
  for (Index = 0; (Index < Count) && (Index < FLASH_BLOCK_TABLE_MAX); Index++) {
    // A block is judged by its start address alone, and blocks inside the region keep the flag
    // they had. An empty region has no inside, so every block visited gets Flag; the size test
    // comes first because Last is not meaningful then.
    if ((Region->Size == 0) || (BlockTable[Index].Address < First) || (BlockTable[Index].Address > Last)) {
      BlockTable[Index].Flag = Flag;
    }
  }
}

BOOLEAN
IsRegionRangeValid (
  IN CONST REGION_RECORD  *Region
  )
{
  UINT32  Start;

  // The sums are kept in 32 bits on purpose, so that an end past 4 GB shows up as a wrap. With
  // base FF000000h and offset 800000h, Start is FF800000h: size 800000h ends at FFFFFFFFh and
  // passes, while size 900000h wraps to FFFFFh, below Start, and is refused.
  Start = GetRomBaseAddress () + Region->Offset;
  return (BOOLEAN)((Region->Size != 0) && ((UINT32)(Start + Region->Size - 1) >= Start));
}

VOID
SetAloneFlashTableForRegionsMap (
  IN REGION_RECORD_INDEX  Target
  )
{
  TraceEnter (u"SetAloneFlashTableForRegionsMap");
  UseWholeBlockTable ();
  // Everything is left out first and the target is opened afterwards; in the reverse order the
  // target would be closed again. If the target record is empty, no block stays planned.
  SetAllBlockFlags (1);
  if (gCurrentRegionMap[Target].Size != 0) {
    SetRegionBlockFlags (&gCurrentRegionMap[Target], 0);
  }
  TraceExit (u"SetAloneFlashTableForRegionsMap");
}

VOID
ReplanFlashTableForRegions (
  VOID
  )
{
  // BIOS is missing from this list because its blocks are handled first and differently: when
  // selected, they keep their earlier flags instead of being set to 0.
  STATIC CONST REGION_RECORD_INDEX  Others[] = {
    RegionRecordMe, RegionRecordGbe, RegionRecordDesc, RegionRecordPlatformData
  };
  UINTN  Index;

  TraceEnter (u"ReplanFlashTableForRegions");
  // Blocks outside the BIOS region lose whatever plan they had, while those inside keep theirs.
  // When the BIOS record is empty, this closes all the blocks it visits.
  SetBlockFlagsOutsideRegion (&gCurrentRegionMap[RegionRecordBios], 1);
  // With BIOS not selected its own blocks are closed too. If only ME is selected, all blocks are
  // at 1 after this step and the loop below then sets the ME blocks to 0.
  if (!g_sFunctionalSwitch.Bios && (gCurrentRegionMap[RegionRecordBios].Size != 0)) {
    SetRegionBlockFlags (&gCurrentRegionMap[RegionRecordBios], 1);
  }
  for (Index = 0; Index < ARRAY_SIZE (Others); Index++) {
    // Regions are opened only after the closing steps above, which would otherwise undo them. A
    // selected region without a size in the current map adds nothing.
    if (RegionSelectFlag (Others[Index]) && (gCurrentRegionMap[Others[Index]].Size != 0)) {
      SetRegionBlockFlags (&gCurrentRegionMap[Others[Index]], 0);
    }
  }
  TraceExit (u"ReplanFlashTableForRegions");
}

// ---------------------------------------------------------------------------
// ZAPCI 17h
// ---------------------------------------------------------------------------

STATIC CONST CHAR16  *CONST  mRegionLines[REGION_SUMMARY_TYPES] = {
  u"TYPE: %2d  DESP: DESC           Offset: %8x Size: %8x  Access: %x\n",
  u"TYPE: %2d  DESP: BIOS           Offset: %8x Size: %8x  Access: %x\n",
  u"TYPE: %2d  DESP: ME             Offset: %8x Size: %8x  Access: %x\n",
  u"TYPE: %2d  DESP: GbE            Offset: %8x Size: %8x  Access: %x\n",
  u"TYPE: %2d  DESP: Platform Data  Offset: %8x Size: %8x  Access: %x\n"
};

///
/// Reads one list of the 17h answer (at most five entries; types 0-4 and
/// 20h, others passed over; FFh ends it) into Map.
///
STATIC
VOID
ReadRegionList (
  IN  CONST UINT8    *List,
  OUT REGION_RECORD  *Map,
  IN  BOOLEAN        Current,
  IN  BOOLEAN        Print
  )
{
  UINTN          Index;
  CONST UINT8    *Entry;
  UINT8          Type;
  REGION_RECORD  Record;

  for (Index = 0; Index < REGION_MAP_LIST_ENTRIES; Index++) {
    Entry = List + Index * REGION_MAP_ENTRY_SIZE;
    Type  = Entry[0];
    // Records for types not seen before the end mark keep what Map already held. The caller
    // therefore clears the maps beforehand, so that a missing region reads as zero.
    if (Type == REGION_TYPE_END) {
      break;
    }
    // An entry is packed: type in byte 0, offset in bytes 1 to 4, size in bytes 5 to 8, access in
    // byte 9. The 32-bit values sit at odd positions, hence the byte copies instead of a pointer
    // cast.
    CopyMem (&Record.Offset, Entry + 1, sizeof (UINT32));
    CopyMem (&Record.Size, Entry + 5, sizeof (UINT32));
    Record.Access = Entry[9];
    if (Type < REGION_SUMMARY_TYPES) {
      // The type number serves directly as the record index and as the index into mRegionLines, so
      // the order of all three must stay the same. If a type appears twice, the later entry wins.
      Map[Type] = Record;
      if (Print) {
        LevelPrint (4, mRegionLines[Type], (UINT32)Type, Record.Offset, Record.Size, (UINT32)Record.Access);
      }
    } else if (Type == REGION_MAP_ME_IGN_TYPE) {
      Map[RegionRecordMeIgn] = Record;
      // The flag describes the part as it is now, so an entry of this type in the new image's list
      // fills its record but does not raise the flag.
      if (Current) {
        MeIgnRegionFound = TRUE;
      }
    }
  }
}

VOID
ReadRegionLists (
  IN CONST UINT8  *Page,
  IN BOOLEAN      PrintCurrent,
  IN BOOLEAN      ReadNew
  )
{
  // Neither map is cleared here, so a caller that wants absent regions to read as zero must zero
  // the maps first. Both lists lie in the same answer page, the new one at
  // REGION_MAP_LIST_OFFSET_NEW.
  ReadRegionList (Page, gCurrentRegionMap, TRUE, PrintCurrent);
  if (ReadNew) {
    ReadRegionList (Page + REGION_MAP_LIST_OFFSET_NEW, gNewRegionMap, FALSE, FALSE);
  }
}

STATIC
BOOLEAN
IsRecordAbsent (
  IN CONST REGION_RECORD  *Record
  )
{
  // Both fields must be zero. A region at offset 0 with a size is present, which matters for a
  // region placed at the very start of the part.
  return (BOOLEAN)((Record->Offset == 0) && (Record->Size == 0));
}

// Returns 1 when the map was read and accepted, 0 when a selected region has no access in the
// current map, -4 when a selected region is missing from either map, and -1 when memory, the call
// or the layout comparison fails. Callers treat everything below 1 as failure.
INT32
SMI_DescriptorRegionMap (
  VOID
  )
{
  STATIC CONST struct {
    REGION_RECORD_INDEX  Index;
    CONST CHAR16         *CurrentMissing;
    CONST CHAR16         *NewMissing;
  } Checks[] = {
    { RegionRecordBios,         u"SMI_DescriptorRegionMap(): Current BIOS region not found. \n",
                                u"SMI_DescriptorRegionMap(): New BIOS region not found. \n" },
    { RegionRecordMe,           u"SMI_DescriptorRegionMap(): Current ME region not found. \n",
                                u"SMI_DescriptorRegionMap(): New ME region not found. \n" },
    { RegionRecordGbe,          u"SMI_DescriptorRegionMap(): Current GbE region not found. \n",
                                u"SMI_DescriptorRegionMap(): New GbE region not found. \n" },
    { RegionRecordDesc,         u"SMI_DescriptorRegionMap(): Current DESC region not found. \n",
                                u"SMI_DescriptorRegionMap(): New DESC region not found. \n" },
    { RegionRecordPlatformData, u"SMI_DescriptorRegionMap(): Current Platform Data region not found. \n",
                                u"SMI_DescriptorRegionMap(): New Platform Data region not found. \n" }
  };
  EFI_PHYSICAL_ADDRESS  Output;
  EFI_PHYSICAL_ADDRESS  Input;
  EFI_STATUS            Status;
  UINT8                 *OutPage;
  UINT8                 *InPage;
  UINT8                 Answer;
  UINTN                 Attempt;
  BOOLEAN               Done;
  UINTN                 Index;
  CONST REGION_RECORD   *Current;
  CONST REGION_RECORD   *New;

  TraceEnter (u"SMI_DescriptorRegionMap");
  // A forced flat flash skips the call and reports success, leaving both maps and the block flags
  // untouched.
  if (g_sFunctionalSwitch.FlatForceFlash) {
    TraceExit (u"SMI_DescriptorRegionMap");
    return 1;
  }

  // With AllocateMaxAddress the variable carries the highest acceptable address in and the
  // allocated address out, so it has to be loaded again before each request. The limit matters
  // because the call below takes both addresses as 32-bit values.
  Output = REGION_MAP_PAGE_LIMIT;
  Status = gBS->AllocatePages (AllocateMaxAddress, EfiBootServicesData, 1, &Output);
  if (EFI_ERROR (Status)) {
    LevelPrint (4, u"SMI_DescriptorRegionMap(): 17h memory allocation fail 1!\n");
    TraceExit (u"SMI_DescriptorRegionMap");
    return -1;
  }
  Input  = REGION_MAP_PAGE_LIMIT;
  Status = gBS->AllocatePages (AllocateMaxAddress, EfiBootServicesData, 1, &Input);
  if (EFI_ERROR (Status)) {
    LevelPrint (4, u"SMI_DescriptorRegionMap(): 17h memory allocation fail 2!\n");
    gBS->FreePages (Output, 1);
    TraceExit (u"SMI_DescriptorRegionMap");
    return -1;
  }
  // Page 0 can be a valid allocation result, but its address would read as a null pointer, so it
  // is treated as a failure. Both pages are owned at this point and both are given back.
  if ((Output == 0) || (Input == 0)) {
    LevelPrint (4, u"SMI_DescriptorRegionMap(): 17h memory allocation fail !\n");
    gBS->FreePages (Output, 1);
    gBS->FreePages (Input, 1);
    TraceExit (u"SMI_DescriptorRegionMap");
    return -1;
  }

  OutPage = (UINT8 *)PhysicalToPointer (Output);
  InPage  = (UINT8 *)PhysicalToPointer (Input);
  ZeroMem (OutPage, REGION_MAP_CLEARED_BYTES);
  // ReadRegionList writes only the entries it finds. Clearing first keeps regions of an earlier
  // call from passing as present in this one.
  ZeroMem (gCurrentRegionMap, sizeof (gCurrentRegionMap));
  ZeroMem (gNewRegionMap, sizeof (gNewRegionMap));
  // The start of the new image is the input from which its own region list is reported. With no
  // image buffer a zeroed page is handed over instead of leftover memory.
  if (m_pbyNewBiosImage != NULL) {
    CopyMem (InPage, m_pbyNewBiosImage, REGION_MAP_PAGE_SIZE);
  } else {
    ZeroMem (InPage, REGION_MAP_PAGE_SIZE);
  }

  Done = FALSE;
  // The wait follows every failed attempt, including the last. A retry count of 0 makes no call at
  // all and ends in the failure path below.
  for (Attempt = 0; Attempt < g_sFunctionalSwitch.SMIErrorRetryCount; Attempt++) {
    Answer = AsmGetExternalRomMap ((UINT32)Output, (UINT32)Input, REGION_MAP_PAGE_SIZE);
    if (Answer == ZAPCI_SUCCESS) {
      Done = TRUE;
      break;
    }
    gBS->Stall (g_sFunctionalSwitch.SMIErrorRetryDelay);
    LevelPrint (4, u"SMI_DescriptorRegionMap(): ZAPCI 17h fail - %d\n", (UINT32)Attempt);
  }
  if (!Done) {
    LevelPrint (4, u"SMI_DescriptorRegionMap(): ZAPCI 17h fail.\n");
    gBS->FreePages (Output, 1);
    gBS->FreePages (Input, 1);
    TraceExit (u"SMI_DescriptorRegionMap");
    return -1;
  }

  if (g_sFunctionalSwitch.QueryRegionMap) {
    LevelPrint (4, u"SMI_DescriptorRegionMap(): Current region MAP \n");
  }
  ReadRegionLists (OutPage, (BOOLEAN)(g_sFunctionalSwitch.QueryRegionMap != 0), FALSE);
  // A query and a region image need only the current map. The new map is still all zero here, so
  // going on to the checks would report a selected region as missing with -4.
  if (g_sFunctionalSwitch.QueryRegionMap || AloneFlashMode) {
    LevelPrint (4, u"SMI_DescriptorRegionMap(): just query\n");
    gBS->FreePages (Output, 1);
    gBS->FreePages (Input, 1);
    TraceExit (u"SMI_DescriptorRegionMap");
    return 1;
  }
  ReadRegionList (OutPage + REGION_MAP_LIST_OFFSET_NEW, gNewRegionMap, FALSE, FALSE);
  // Both lists have been copied into the global maps, so the pages can go before the checks, whose
  // early returns then have nothing to release.
  gBS->FreePages (Output, 1);
  gBS->FreePages (Input, 1);

  // The first selected region that fails decides the result, so the table order, starting with
  // BIOS, sets which failure is reported.
  for (Index = 0; Index < ARRAY_SIZE (Checks); Index++) {
    if (!RegionSelectFlag (Checks[Index].Index)) {
      continue;
    }
    Current = &gCurrentRegionMap[Checks[Index].Index];
    New     = &gNewRegionMap[Checks[Index].Index];
    if (IsRecordAbsent (Current)) {
      LevelPrint (4, Checks[Index].CurrentMissing);
      TraceExit (u"SMI_DescriptorRegionMap");
      return -4;
    }
    if (IsRecordAbsent (New)) {
      LevelPrint (4, Checks[Index].NewMissing);
      TraceExit (u"SMI_DescriptorRegionMap");
      return -4;
    }
    // A region must keep its place and size between the part and the new image. If ME is at 3000h
    // with 5FD000h bytes now and 7FD000h bytes in the new image, the result is -1.
    if ((Current->Offset != New->Offset) || (Current->Size != New->Size)) {
      TraceExit (u"SMI_DescriptorRegionMap");
      return -1;
    }
    if (Current->Access == 0) {
      TraceExit (u"SMI_DescriptorRegionMap");
      return 0;
    }
    // Missing access in the new image's map is only logged for BIOS and does not stop the run;
    // missing access in the current map, tested above, does.
    if ((Checks[Index].Index == RegionRecordBios) && (New->Access == 0)) {
      LevelPrint (4, u"SMI_DescriptorRegionMap(): New BIOS region do not have full access right.");
    }
  }
  // Replanning waits until every selected region has passed, so a refusal leaves the earlier block
  // flags in place.
  if (IsRegionSelected ()) {
    ReplanFlashTableForRegions ();
  }
  TraceExit (u"SMI_DescriptorRegionMap");
  return 1;
}

// ---------------------------------------------------------------------------
// Query command
// ---------------------------------------------------------------------------

INT32
ProcessQueryCommand (
  VOID
  )
{
  // The first switch set, in the order protect map, region map, whole ROM map, decides the query,
  // and the others are then ignored. 0 means that no query was asked for.
  TraceEnter (u"ProcessQueryCommand");
  if (g_sFunctionalSwitch.QueryProtectMap) {
    // The BVDT map is preferred when it is enabled and loaded; otherwise the request falls through
    // to SMI_GetPlatformRomMap.
    if (g_sFunctionalSwitch.UseBvdtRomMap && IsBvdtRomMapLoaded ()) {
      GetPlatformRomMapBvdt ();
      TraceExit (u"ProcessQueryCommand (SMI_GetPlatformRomMap success)");
      return 1;
    }
    if (SMI_GetPlatformRomMap ()) {
      TraceExit (u"ProcessQueryCommand (SMI_GetPlatformRomMap success)");
      return 1;
    }
    TraceExit (u"ProcessQueryCommand (SMI_GetPlatformRomMap fail)");
    return -1;
  }
  if (g_sFunctionalSwitch.QueryRegionMap) {
    if (SMI_DescriptorRegionMap () == 1) {
      TraceExit (u"ProcessQueryCommand (SMI_DescriptorRegionMap success)");
      return 1;
    }
    TraceExit (u"ProcessQueryCommand (SMI_DescriptorRegionMap fail)");
    return -1;
  }
  if (g_sFunctionalSwitch.QueryWholeRomMap) {
    return QueryWholeRomMap ();
  }
  TraceExit (u"ProcessQueryCommand");
  return 0;
}

// ---------------------------------------------------------------------------
// Alone placement
// ---------------------------------------------------------------------------

/// The new image's data inside the loaded image: the BIOS block of a secure
/// image, the payload of an RBU image, else the whole image.
BOOLEAN
FindImageData (
  IN  CONST UINT8  *Image,
  IN  UINT32       ImageSize,
  OUT UINT32       *Offset,
  OUT UINT32       *Size
  )
{
  *Offset = 0;
  *Size   = ImageSize;
  if (Image == NULL) {
    return FALSE;
  }
  // The secure flag is tested before the RBU forms, so an image that carries both marks is read as
  // a secure one. A reader that fails ends the search rather than falling back to the whole image.
  if (IsSecureImageFlagSet ()) {
    if (!GetSecureImage (Image, ImageSize, Offset, Size)) {
      return FALSE;
    }
  } else if (IsRbuImage () || IsRbuSizeTrimmed ()) {
    if (!ParseRbuHeader (Image, ImageSize, Offset, Size)) {
      return FALSE;
    }
  }
  //
  // The readers are checked ones; the data must still lie in the image.
  //
  return (BOOLEAN)((UINT64)*Offset + *Size <= ImageSize);
}

BOOLEAN
SplitEcImage (
  IN OUT UINT32       *Offset,
  IN OUT UINT32       *Size,
  IN     UINT32       Keep,
  IN     CONST UINT8  *Image
  )
{
  UINT32  EcLength;

  // The EC part comes first and the last Keep bytes are the BIOS. With Size 820000h and Keep
  // 800000h, EcLength is 20000h, Offset moves up by 20000h and Size becomes 800000h. Size must not
  // be below Keep, or the subtraction wraps; PlaceAloneImage calls this only when it is larger.
  EcLength = *Size - Keep;
  if ((EcLength > ENGINE_EC_IMAGE_SIZE) || (m_pbyEcImage == NULL)) {
    ConsolePrint (u"Error: EC part of the image (0x%x bytes) is larger than the EC buffer (0x%x bytes).\r\n", EcLength,
                  (UINT32)ENGINE_EC_IMAGE_SIZE);
    return FALSE;
  }
  CopyMem (m_pbyEcImage, Image + *Offset, EcLength);
  gEcImageSize    = EcLength;
  gEcImagePresent = TRUE;
  *Offset        += EcLength;
  *Size           = Keep;
  return TRUE;
}

/// Which regions the data of Size bytes matches (logged with Log).
STATIC
VOID
MatchRegions (
  IN  UINT32   Size,
  OUT BOOLEAN  Match[RegionRecordCount],
  IN  BOOLEAN  Log
  )
{
  REGION_RECORD_INDEX  Index;

  // The general rule is an exact size match for a selected region. The two ME entries are
  // overwritten after the loop, so their rules must stay below it. Data of 0 bytes can match a
  // selected but absent region, which PlaceIntoRegion then refuses as an invalid range.
  for (Index = RegionRecordDesc; Index < RegionRecordCount; Index = (REGION_RECORD_INDEX)(Index + 1)) {
    Match[Index] = (BOOLEAN)(RegionSelectFlag (Index) && (Size == gCurrentRegionMap[Index].Size));
  }
  // ME data may be shorter than its region: 180000h bytes match a region of 200000h. The type 20h
  // record below needs the exact size, and MeIgnRegionFound lets only one of the two match.
  Match[RegionRecordMe]    = (BOOLEAN)(g_sFunctionalSwitch.ME && (Size <= gCurrentRegionMap[RegionRecordMe].Size) &&
                                       !MeIgnRegionFound && (Size != 0));
  Match[RegionRecordMeIgn] = (BOOLEAN)(g_sFunctionalSwitch.ME && (Size == gCurrentRegionMap[RegionRecordMeIgn].Size) &&
                                       MeIgnRegionFound);
  if (Log) {
    LevelPrint (4, u"BIOS region match : %d\n", (UINT32)Match[RegionRecordBios]);
    LevelPrint (4, u"GbE region match : %d\n", (UINT32)Match[RegionRecordGbe]);
    LevelPrint (4, u"ME region match : %d\n", (UINT32)Match[RegionRecordMe]);
    LevelPrint (4, u"ME ign region match : %d\n", (UINT32)Match[RegionRecordMeIgn]);
    LevelPrint (4, u"DESC region match : %d\n", (UINT32)Match[RegionRecordDesc]);
    LevelPrint (4, u"PD region match : %d\n", (UINT32)Match[RegionRecordPlatformData]);
  }
}

///
/// The target of a region image: the first region in the order BIOS, GbE,
/// ME, DESC, Platform Data that is selected and that the data matched.
/// FALSE when none matched.
///
STATIC
BOOLEAN
ChooseTarget (
  IN  CONST BOOLEAN        Match[RegionRecordCount],
  OUT REGION_RECORD_INDEX  *Target
  )
{
  // The order settles double matches. With GbE and ME both selected, data of the exact GbE size
  // usually also fits under the larger ME region, and testing GbE first sends it to GbE.
  if (Match[RegionRecordBios]) {
    *Target = RegionRecordBios;
  } else if (Match[RegionRecordGbe]) {
    *Target = RegionRecordGbe;
  } else if (Match[RegionRecordMe] || Match[RegionRecordMeIgn]) {
    *Target = AloneMeRecord ();
  } else if (Match[RegionRecordDesc]) {
    *Target = RegionRecordDesc;
  } else if (Match[RegionRecordPlatformData]) {
    *Target = RegionRecordPlatformData;
  } else {
    return FALSE;
  }
  return TRUE;
}

STATIC
VOID
ReportInvalidRegion (
  IN REGION_RECORD_INDEX  Target
  )
{
  UINT32  Start;
  UINT32  End;

  // These 32-bit sums wrap just as in IsRegionRangeValid, so a refused region can print an End
  // below its Start; an empty one prints an End one below.
  Start = GetRomBaseAddress () + gCurrentRegionMap[Target].Offset;
  End   = Start + gCurrentRegionMap[Target].Size - 1;
  switch (Target) {
    case RegionRecordBios:
      ConsolePrint (u"BIOS Region Information is incorrect \n");
      ConsolePrint (u"DESP: BIOS           Start: %08x     End: %08x \n", Start, End);
      break;
    case RegionRecordGbe:
      ConsolePrint (u"GBE Region Information is incorrect \n");
      ConsolePrint (u"DESP: GBE            Start: %08x     End: %08x \n", Start, End);
      break;
    case RegionRecordMe:
    case RegionRecordMeIgn:
      ConsolePrint (u"DESP: ME             Start: %08x     End: %08x \n", Start, End);
      break;
    case RegionRecordDesc:
      ConsolePrint (u"DESP: DESC           Start: %08x     End: %08x \n", Start, End);
      break;
    default:
      ConsolePrint (u"DESP: Platform Data  Start: %08x     End: %08x \n", Start, End);
      break;
  }
}

///
/// Places Size bytes of Data into the Target region of the new-image
/// buffer (the rest of the region erased) and plans that region alone.
///
STATIC
INT32
PlaceIntoRegion (
  IN REGION_RECORD_INDEX  Target,
  IN CONST UINT8          *Data,
  IN UINT32               DataOffset,
  IN UINT32               Size,
  IN UINT32               RomSizeIn,
  IN BOOLEAN              Log
  )
{
  CONST REGION_RECORD  *Region;

  // Cleared before any check, so that a refused placement can't leave the target of an earlier one
  // behind for GetAloneFlashTarget.
  mAloneTarget = RegionRecordCount;
  Region       = &gCurrentRegionMap[Target];
  if (!IsRegionRangeValid (Region)) {
    ReportInvalidRegion (Target);
    return -1;
  }
  // The region end is summed in 64 bits so that it can't wrap. It is bounded by the ROM size and
  // the ROM size by the buffer, which together keep the fill and the copy below inside the buffer.
  if ((m_pbyNewBiosImage == NULL) || (RomSizeIn > ENGINE_NEW_BIOS_IMAGE_SIZE) ||
      ((UINT64)Region->Offset + Region->Size > RomSizeIn) || (Size > Region->Size))
  {
    ConsolePrint (u"Error: Region at offset 0x%x (0x%x bytes) does not fit the ROM (0x%x bytes); nothing written.\r\n",
                  Region->Offset, Region->Size, RomSizeIn);
    return -1;
  }
  if (Log) {
    LevelPrint (4, u" Region Start Offset - %x\n", Region->Offset);
    LevelPrint (4, u" Input Image Size - %x\n", Size);
    LevelPrint (4, u" Buffer Offset - %x\n", DataOffset);
  }
  // For 180000h bytes going into a 200000h region at offset 3000h, the data ends up at 3000h to
  // 182FFFh, and 183000h to 202FFFh stay at FFh.
  SetMem (m_pbyNewBiosImage + Region->Offset, Region->Size, 0xFF);
  CopyMem (m_pbyNewBiosImage + Region->Offset, Data + DataOffset, Size);
  SetAloneFlashTableForRegionsMap (Target);
  // This has to follow the planning call, which rewrites the flags of the whole table and would
  // wipe out any set earlier.
  MarkReservedBlock ();
  mAloneTarget = Target;
  return 0;
}

///
/// The part both alone paths share, once the current map is read: the EC
/// part split off a combined image, the match, the target and the
/// placement of Size bytes at Offset of Image. 0 placed and planned; -1
/// refused.
///
STATIC
INT32
PlaceAloneImage (
  IN CONST UINT8  *Image,
  IN UINT32       Offset,
  IN UINT32       Size,
  IN UINT32       RomSizeIn,
  IN BOOLEAN      Log
  )
{
  BOOLEAN              Match[RegionRecordCount];
  REGION_RECORD_INDEX  Target;

  // Splitting applies only when BIOS is selected and the data is larger than its region. It
  // changes Offset and Size, so it must come before matching: the remaining BIOS part then has
  // exactly the region's size.
  if (IsEcWithBios () && g_sFunctionalSwitch.Bios && (Size > gCurrentRegionMap[RegionRecordBios].Size)) {
    if (!SplitEcImage (&Offset, &Size, gCurrentRegionMap[RegionRecordBios].Size, Image)) {
      return -1;
    }
  }
  MatchRegions (Size, Match, Log);
  if (!ChooseTarget (Match, &Target)) {
    return -1;
  }
  if (Log) {
    LevelPrint (4, u"2\n");
  }
  return PlaceIntoRegion (Target, Image, Offset, Size, RomSizeIn, Log);
}

INT32
AloneFlashRegionMap (
  IN UINT32  RomSizeIn,
  IN UINT32  ImageSize
  )
{
  CONST UINT8  *Image;
  UINT32       Offset;
  UINT32       Size;
  INT32        Result;

  TraceEnter (u"AloneFlashRegionMap");
  Image = GetLoadedImage (NULL);
  if (!FindImageData (Image, ImageSize, &Offset, &Size)) {
    TraceExit (u"AloneFlashRegionMap");
    return -1;
  }
  // 1 tells the caller that the data fills the ROM or more and is not a region image; nothing has
  // been read or changed yet. 0 means placed and planned, -1 refused.
  if (Size >= RomSizeIn) {
    TraceExit (u"AloneFlashRegionMap");
    return 1;
  }

  // Set before the map call, which reads it to decide whether to stop after the current map. It
  // stays set after this method returns, until ResetRegionMapState clears it.
  AloneFlashMode = TRUE;
  Result         = SMI_DescriptorRegionMap ();
  LevelPrint (4, u"AloneFlashRegionMap (SMI_DescriptorRegionMap return : %d)\n", Result);
  if (Result < 1) {
    SMI_FlashComplete (TRUE);
    TraceExit (u"AloneFlashRegionMap");
    return -1;
  }
  Result = PlaceAloneImage (Image, Offset, Size, RomSizeIn, TRUE);
  TraceExit (u"AloneFlashRegionMap");
  return Result;
}

INT32
AloneFlashRegionMap_S (
  IN UINT32  RomSizeIn,
  IN UINT32  ImageSize
  )
{
  CONST UINT8  *Image;
  INT32        Result;

  TraceEnter (u"AloneFlashRegionMap_S");
  // The same size rule as in AloneFlashRegionMap, but on the size passed in: this path takes the
  // secure run image as bare data from offset 0 and looks for no header.
  if (ImageSize >= RomSizeIn) {
    TraceExit (u"AloneFlashRegionMap_S (Image size bigger then ROM size)");
    return 1;
  }
  Image = GetSecureRunImage ();
  // The size comes from the caller, while later copies read that many bytes from the run image, so
  // it is held to the buffer's capacity before anything else happens.
  if ((Image == NULL) || (ImageSize > GetSecureRunImageCapacity ())) {
    TraceExit (u"AloneFlashRegionMap_S (Size not correct)");
    return -1;
  }

  AloneFlashMode = TRUE;
  Result         = SMI_DescriptorRegionMap ();
  if (Result < 1) {
    SMI_FlashComplete (TRUE);
    // The result is below 1 here, so the three texts cover -4 (a region missing), 0 (no access)
    // and -1 (any other failure). The caller gets -1 for all of them; only the trace tells them
    // apart.
    TraceExit ((Result < -1) ? u"AloneFlashRegionMap_S (SMI_DescriptorRegionMap return < -1)"
               : (Result == 0) ? u"AloneFlashRegionMap_S (SMI_DescriptorRegionMap return == 0)"
                               : u"AloneFlashRegionMap_S (SMI_DescriptorRegionMap return == -1)");
    return -1;
  }
  Result = PlaceAloneImage (Image, 0, ImageSize, RomSizeIn, FALSE);
  TraceExit ((Result == 0) ? u"AloneFlashRegionMap_S" : u"AloneFlashRegionMap_S (Size not correct)");
  return Result;
}

VOID
ResetRegionMapState (
  VOID
  )
{
  // Puts back the state from before any map was read. Without it, a leftover AloneFlashMode would
  // make the next full-image run skip the map comparison, and a leftover MeIgnRegionFound would
  // keep plain ME images from matching. The block flags and the new-image buffer are not touched.
  ZeroMem (gCurrentRegionMap, sizeof (gCurrentRegionMap));
  ZeroMem (gNewRegionMap, sizeof (gNewRegionMap));
  MeIgnRegionFound = FALSE;
  AloneFlashMode   = FALSE;
  mAloneTarget     = RegionRecordCount;
}
