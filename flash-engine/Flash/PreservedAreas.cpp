/** @file
  Data of the running flash that a new image must not overwrite: the
  secure-data areas a secure update writes alone, and chosen SMBIOS records
  of the "$DMI" area. Also the EC update that follows a normal flash.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>

#include "FlashEngine.h"
#include "EngineHelpers.h"
#include "EngineLog.h"
#include "FlashEngineFlash.h"
#include "EngineBuild.h"

// Works out which parts of the flash an update may touch and carries data of the running BIOS over
// to the new image. For a secure update, GetSecureDataMap picks areas from the ROM map and
// ProcessSecureDataBlock turns them into block flags and protected edges, so the map has to be
// built first. For SMBIOS records, SaveSmbiosStructures must run while the old contents are still
// in the flash; RestoreSmbiosStructures later puts the chosen records into the working image. The
// DMI range and the saved records are shared through static variables.
#define ROM_AREA_NV_STORAGE  0x06
#define ROM_AREA_OEM_NVS     0x10
#define ROM_AREA_VARIABLE    0x02
#define DMI_RECORD_HEAD      5
#define DMI_END_TYPE         0xFF
#define DMI_KEEP_MARK        0xFF

// Filled from the front; the unused entries stay zero, and an address of 0 makes
// ProcessSecureDataBlock pass over them.
SECURE_DATA_ENTRY  gSecureDataMap[SECURE_DATA_MAP_ENTRIES];

STATIC UINT8   mSmbiosSave[SMBIOS_SAVE_AREA_SIZE];
// Bounds of the record area, end exclusive. FindDmiRecords sets them relative to the data it
// searched, and SaveSmbiosStructures then moves them to ROM offsets. Equal values mean that no
// records were found, and nothing is restored.
STATIC UINT32  mDmiStart;
STATIC UINT32  mDmiEnd;
STATIC UINT32  mDmiSaved;     ///< bytes of whole records kept in mSmbiosSave

VOID
GetSavedDmiRange (
  OUT UINT32  *Start,
  OUT UINT32  *End
  )
{
  *Start = mDmiStart;
  *End   = mDmiEnd;
}

// ---------------------------------------------------------------------------
// Secure data
// ---------------------------------------------------------------------------

VOID
GetSecureDataMap (
  VOID
  )
{
  WHOLE_ROM_MAP_ITEM  *Items;
  UINTN               Index;
  UINTN               Kept;
  UINT8               Type;
  BOOLEAN             Take;

  TraceEnter (u"GetSecureDataMap");
  // Cleared before the map is read, so after a failure the map is empty instead of holding areas
  // of an earlier call.
  SetMem (gSecureDataMap, sizeof (gSecureDataMap), 0);
  Items = (WHOLE_ROM_MAP_ITEM *)AllocateZeroPool (sizeof (WHOLE_ROM_MAP_ITEM) * WHOLE_ROM_MAP_ITEM_COUNT);
  if ((Items == NULL) || !SMI_GetWholeRomMap (Items, WHOLE_ROM_MAP_ITEM_COUNT)) {
    if (Items != NULL) {
      FreePool (Items);
    }
    TraceExit (u"GetSecureDataMap (Get whole ROM map from ZAPCI failed)");
    return;
  }
  Kept = 0;
  for (Index = 0; (Index < WHOLE_ROM_MAP_ITEM_COUNT) && (Kept < SECURE_DATA_MAP_ENTRIES); Index++) {
    if ((Items[Index].StartAddress == 0) && (Items[Index].Size == 0)) {
      break;
    }
    Type = Items[Index].Type;
    // Any one of the four switches is enough to take an area. The type is checked against the
    // table size before it serves as an index into SecureDataType.
    Take = (BOOLEAN)((g_sFunctionalSwitch.SecureDataNvStorage && (Type == ROM_AREA_NV_STORAGE)) ||
                     (g_sFunctionalSwitch.SecureDataOem && (Type == ROM_AREA_OEM_NVS)) ||
                     (g_sFunctionalSwitch.SecureDataVariable && (Type == ROM_AREA_VARIABLE)) ||
                     (g_sFunctionalSwitch.SecureDataByType && (Type < SECURE_DATA_TYPE_COUNT) &&
                      (g_sFunctionalSwitch.SecureDataType[Type] == 1)));
    if (Take) {
      gSecureDataMap[Kept].Type    = Type;
      gSecureDataMap[Kept].Size    = Items[Index].Size;
      gSecureDataMap[Kept].Address = Items[Index].StartAddress;
      Kept++;
    }
  }
  FreePool (Items);
  TraceExit (u"GetSecureDataMap");
}

STATIC
VOID
AddProtectArea (
  IN UINT32  Start,
  IN UINT32  End
  )
{
  UINTN  Row;

  for (Row = 0; Row < PROTECT_AREA_ROWS; Row++) {
    // A start of 0 marks a free row, which relies on ProcessSecureDataBlock having zeroed the
    // table before the first area is added.
    if (gProtectAreaTable.Start[Row] == 0) {
      gProtectAreaTable.Type[Row]  = ROM_MAP_TYPE_PRIVATE;
      gProtectAreaTable.Start[Row] = Start;
      gProtectAreaTable.End[Row]   = End;
      return;
    }
  }
}

// Limits the flash to the blocks that hold secure data. Since whole blocks are written, the parts
// of the first and last block outside an area are entered as protected. The arithmetic takes the
// size of block 0 for all blocks and needs a ROM base that is a multiple of it.
VOID
ProcessSecureDataBlock (
  VOID
  )
{
  UINT32  Count;
  UINT32  BlockSize;
  UINT32  Base;
  UINTN   Index;
  UINT64  A;
  UINT64  E;
  UINT64  First;
  UINT64  Last;
  UINT64  Block;

  Count     = GetFlashBlockCount ();
  BlockSize = BlockTable[0].Size;
  Base      = GetRomBaseAddress ();
  // Starts with each block excluded; the areas then clear the flag of the blocks they touch.
  // Without a usable block size or area, no block is left to write.
  for (Block = 0; (Block < Count) && (Block < FLASH_BLOCK_TABLE_MAX); Block++) {
    BlockTable[Block].Flag = 1;
  }
  SetMem (&gProtectAreaTable, sizeof (gProtectAreaTable), 0);
  TraceEnter (u"ProcessSecureDataBlock");
  if (BlockSize == 0) {
    TraceExit (u"ProcessSecureDataBlock (No block size)");
    return;
  }
  for (Index = 0; Index < SECURE_DATA_MAP_ENTRIES; Index++) {
    A = gSecureDataMap[Index].Address;
    if ((A == 0) || (A < Base) || (gSecureDataMap[Index].Size == 0)) {
      continue;
    }
    // Kept in 64 bits, because an area that ends at the top of the 32-bit range has the end
    // 100000000h.
    E     = A + gSecureDataMap[Index].Size;
    First = (A - Base) / BlockSize;
    // With a base of FF000000h and 1000h blocks, an area at FF001800h of 1000h bytes covers blocks
    // 1 and 2. The protected edges are FF001000h to FF0017FFh in front and FF002800h to FF002FFFh
    // behind.
    if ((A % BlockSize) != 0) {
      AddProtectArea ((UINT32)(A - (A % BlockSize)), (UINT32)(A - 1));
    }
    // The - 1 takes the last byte of the area, so an area ending exactly on a block border does
    // not draw in the next block.
    Last = (E - Base - 1) / BlockSize;
    for (Block = First; (Block <= Last) && (Block < Count); Block++) {
      BlockTable[Block].Flag = 0;
    }
    if ((E % BlockSize) != 0) {
      AddProtectArea ((UINT32)E, (UINT32)(E - (E % BlockSize) + BlockSize - 1));
    }
  }
  TraceExit (u"ProcessSecureDataBlock");
}

// ---------------------------------------------------------------------------
// SMBIOS records of the "$DMI" area
// ---------------------------------------------------------------------------

BOOLEAN
FindDmiRecords (
  OUT UINT8        *SaveBuffer,
  IN  CONST UINT8  *Data,
  IN  UINT32       Size
  )
{
  CHAR8   Signature[4];
  UINT32  Offset;
  UINT32  Walk;
  UINT32  Kept;
  UINT16  Length;

  // Refusing sizes up to the signature length also keeps the unsigned subtraction in the loop from
  // wrapping.
  if ((SaveBuffer == NULL) || (Data == NULL) || (Size <= sizeof (Signature))) {
    return FALSE;
  }
  BuildSignature (Signature, "#DMI", sizeof (Signature));
  // The signature is looked for at multiples of 4 only. The first match decides: if its records do
  // not hold up, the search does not go on behind it.
  for (Offset = 0; Offset < Size - sizeof (Signature); Offset += 4) {
    if (CompareMem (Data + Offset, Signature, sizeof (Signature)) != 0) {
      continue;
    }
    Walk = Offset + sizeof (Signature);
    Kept = 0;
    // A record whose length is zero or runs past the data ends the walk.
    // Whole records are kept up to the size of the save area.
    while ((Walk < Size) && (Data[Walk] != DMI_END_TYPE)) {
      if ((UINT64)Walk + DMI_RECORD_HEAD > Size) {
        return FALSE;
      }
      // A record has its type in byte 0 and its 16-bit length in bytes 3 and 4. The length counts
      // the 5-byte head, so a smaller value cannot be right.
      CopyMem (&Length, Data + Walk + 3, sizeof (Length));
      if ((Length < DMI_RECORD_HEAD) || ((UINT64)Walk + Length > Size)) {
        return FALSE;
      }
      Walk += Length;
      // Kept grows only to the end of a record that still fits the save area, while Walk goes on
      // to the true end. The saved part can therefore be shorter than the range but never ends
      // inside a record.
      if (Walk - (Offset + sizeof (Signature)) <= SMBIOS_SAVE_AREA_SIZE) {
        Kept = Walk - (Offset + (UINT32)sizeof (Signature));
      }
    }
    // Running out of data without meeting the end type means the area is not complete. The static
    // values are set only after this test, so a failed search leaves them alone.
    if ((Walk >= Size) || (Kept == 0)) {
      return FALSE;
    }
    mDmiStart = Offset + sizeof (Signature);
    mDmiEnd   = Walk;
    mDmiSaved = Kept;
    CopyMem (SaveBuffer, Data + mDmiStart, Kept);
    return TRUE;
  }
  return FALSE;
}

// Reads the BIOS region, or the whole ROM when no usable region entry is found, and keeps its
// SMBIOS records. The status tells only how the read went: data without records still gives
// success, with an empty range.
EFI_STATUS
SaveSmbiosStructures (
  VOID
  )
{
  REGION_MAP_ENTRY  Entry;
  BOOLEAN           HaveBios;
  UINT32            Size;
  UINT8             *Data;
  EFI_STATUS        Status;

  TraceEnter (u"SaveSmbiosStructures");
  mDmiStart = 0;
  mDmiEnd   = 0;
  mDmiSaved = 0;
  SetMem (&Entry, sizeof (Entry), 0);
  // Counts as no region found unless GetBiosRegionEntry overwrites it, which is what makes
  // HaveBios FALSE on the other ways through.
  Entry.Type = REGION_TYPE_END;
  // The earlier engine reads the BIOS region's blocks in place, into a
  // zeroed buffer of the ROM size: what it finds is at its ROM offset.
  if (!kEarlierEngineBuild && SMI_GetExternalRomMap (NULL, 0)) {
    GetBiosRegionEntry (NULL, &Entry);
  }
  HaveBios = (BOOLEAN)((Entry.Type == REGION_TYPE_BIOS) && (Entry.Size != 0) &&
                       ((UINT64)Entry.Offset + Entry.Size <= RomSize));
  Size     = HaveBios ? Entry.Size : RomSize;
  Data     = (UINT8 *)AllocateZeroPool (Size);
  if (Data == NULL) {
    TraceExit (u"SaveSmbiosStructures (Allocate buffer failed)");
    return EFI_OUT_OF_RESOURCES;
  }
  PrintMessage (u"                           Save SMBIOS Structures\n");
  if constexpr (kEarlierEngineBuild) {
    Status = ReadBiosRomData (Data, FALSE);
  } else {
    Status = HaveBios ? ReadRomBiosOnlyData (Data, Entry.Offset, Size, FALSE) : ReadRomData (Data, FALSE);
  }
  SetMem (mSmbiosSave, sizeof (mSmbiosSave), 0);
  // Records are looked for only in data that was read.
  if (!EFI_ERROR (Status) && FindDmiRecords (mSmbiosSave, Data, Size) && HaveBios) {
    // The buffer began at the region and not at the ROM start. With the region at 800000h, records
    // found at 1004h belong to ROM offset 801004h, which is what the restore uses.
    mDmiStart += Entry.Offset;
    mDmiEnd   += Entry.Offset;
  }
  FreePool (Data);
  TraceExit (u"SaveSmbiosStructures");
  return Status;
}

// Copies the saved records whose type is selected and whose third byte is FFh into the image,
// packed one behind the other from the start of the old range. The image must span the ROM size,
// as the range is checked against RomSize only.
VOID
RestoreSmbiosStructures (
  IN OUT UINT8  *WorkingImage
  )
{
  UINT8   *Kept;
  UINT32  Total;
  UINT32  Walk;
  UINT32  Used;
  UINT16  Length;
  UINT8   Type;

  if ((WorkingImage == NULL) || (mDmiEnd <= mDmiStart) || (mDmiEnd > RomSize)) {
    return;
  }
  Total = mDmiEnd - mDmiStart;
  Kept  = (UINT8 *)AllocatePool (Total);
  if (Kept == NULL) {
    return;
  }
  SetMem (Kept, Total, 0xFF);
  Used = 0;
  // Walks to mDmiSaved and not to Total, because the save area may hold fewer records than the
  // range had.
  for (Walk = 0; Walk + DMI_RECORD_HEAD <= mDmiSaved; Walk += Length) {
    Type = mSmbiosSave[Walk];
    CopyMem (&Length, mSmbiosSave + Walk + 3, sizeof (Length));
    if ((Type == DMI_END_TYPE) || (Length < DMI_RECORD_HEAD) || ((UINT64)Walk + Length > mDmiSaved)) {
      break;
    }
    // Used advances only for records that are kept, which closes the gaps: of records of 10h, 20h
    // and 18h bytes with the second not selected, the third lands at 10h and Used ends at 28h.
    if ((g_sFunctionalSwitch.PreserveDmiType[Type] == 1) && (mSmbiosSave[Walk + 2] == DMI_KEEP_MARK) &&
        (Used + Length <= Total)) {
      CopyMem (Kept + Used, mSmbiosSave + Walk, Length);
      Used += Length;
    }
  }
  CopyMem (WorkingImage + mDmiStart, Kept, Used);
  FreePool (Kept);
}

// ---------------------------------------------------------------------------
// After the flash
// ---------------------------------------------------------------------------

BOOLEAN
FunctionsAfterFlash (
  VOID
  )
{
  BOOLEAN  EcCame;

  TraceEnter (u"FunctionsAfterFlash");
  // An EC image that came along counts only outside secure flash platforms. The UpdateEc switches
  // tested below do not depend on this.
  EcCame = (BOOLEAN)(gEcImagePresent && !IsSecureFlashPlatform ());
  // The command switch asks for an update with percentage directly; otherwise EcProgressBar picks
  // the kind, 1 here and 0 in the plain update below. A failure here returns at once, so the plain
  // update is not tried after it.
  if (g_sFunctionalSwitch.UpdateEcWithBiosAndPercentage || (EcCame && (gPlatformIniSettings.EcProgressBar == 1))) {
    if (!EcForceFlashWithPercentage ()) {
      TraceExit (u"FunctionsAfterFlash (Update EC fail)");
      return FALSE;
    }
  }
  if (g_sFunctionalSwitch.UpdateEcWithBios || (EcCame && (gPlatformIniSettings.EcProgressBar == 0))) {
    if (!EcForceFlash ()) {
      TraceExit (u"FunctionsAfterFlash (Update EC fail)");
      return FALSE;
    }
  }
  TraceExit (u"FunctionsAfterFlash");
  return TRUE;
}

// ---------------------------------------------------------------------------
// Secure-boot ranges
// ---------------------------------------------------------------------------

/**
  Lists the whole ROM map (1Eh) at the log level and keeps the secure-boot
  ranges of it for the block plan: the NV storage (type 6) and the factory
  copy (type 16h); of a type listed twice, the last entry counts. A failed
  read leaves the ranges at zero.
**/
BOOLEAN
GetProtectRegionInfoForSecureBootFeature (
  VOID
  )
{
  WHOLE_ROM_MAP_ITEM  *Items;
  UINTN               Index;
  BOOLEAN             Read;

  TraceEnter (u"GetProtectRegionInfoForSecureBootFeature");
  // Clears the ranges of an earlier call first, which is why the failure return below leaves them
  // at zero.
  KeepSecureBootRanges (NULL, 0);
  Items = (WHOLE_ROM_MAP_ITEM *)AllocateZeroPool (sizeof (WHOLE_ROM_MAP_ITEM) * WHOLE_ROM_MAP_ITEM_COUNT);
  Read  = (Items != NULL) && SMI_GetWholeRomMap (Items, WHOLE_ROM_MAP_ITEM_COUNT);
  if (!Read) {
    if (Items != NULL) {
      FreePool (Items);
    }
    TraceExit (u"GetProtectRegionInfoForSecureBootFeature (Get whole ROM map from ZAPCI failed)");
    return FALSE;
  }
  LevelPrint (4, u"1Eh map\n");
  LevelPrint (4, u"TYPE | StartAddr |  End Addr |    Size   \n");
  LevelPrint (4, u"-----+-----------+-----------+-----------\n");
  // This listing stops at the first entry of size 0, but KeepSecureBootRanges is given the whole
  // table.
  for (Index = 0; (Index < WHOLE_ROM_MAP_ITEM_COUNT) && (Items[Index].Size != 0); Index++) {
    LevelPrint (4, u" %02xh |  %08x |  %08x | %8x\n", (UINT32)Items[Index].Type, Items[Index].StartAddress,
                Items[Index].EndAddress, Items[Index].Size);
  }
  KeepSecureBootRanges (Items, WHOLE_ROM_MAP_ITEM_COUNT);
  FreePool (Items);
  TraceExit (u"GetProtectRegionInfoForSecureBootFeature");
  return TRUE;
}
