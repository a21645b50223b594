/** @file
  The normal flash: block by block through ZAPCI 15h with the blocks that
  hold the version data table written last, and the merge of protected
  areas that do not fill whole blocks.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PhysicalAddressLib.h>

#include "FlashEngine.h"
#include "EngineHelpers.h"
#include "EngineLog.h"
#include "FlashEngineFlash.h"
#include "EngineBuild.h"

#define DEFERRED_BLOCK_MAX  8
#define NORMAL_FLASH_BLOCK_LIMIT  0x8000U

typedef struct {
  UINT32  Address;
  UINT32  Length;
  UINT32  Done;
  UINT32  Block;
} DEFERRED_BLOCK;

///
/// Writes one planned block. The earlier engine writes through its own
/// block writers (the block table's entry Index at offset Done of the
/// working image, or the fixed-size area at Done).
///
STATIC
BOOLEAN
WriteWithRetries (
  IN BOOLEAN      Partial,
  IN UINT32       Index,
  IN UINT32       Done,
  IN UINT32       Address,
  IN CONST UINT8  *Data,
  IN UINT32       Length
  )
{
  UINT32  Try;

  if constexpr (kEarlierEngineBuild) {
    (VOID)Address;
    (VOID)Length;
    (VOID)Try;
    return WritePlannedBlock (Partial, Index, Done, Data);
  } else {
    (VOID)Partial;
    (VOID)Index;
    (VOID)Done;
    for (Try = 0; Try < g_sFunctionalSwitch.VerifyErrorRetryCount; Try++) {
      BOOLEAN  Written;

      Written      = SMI_WriteRom (Address, Data, Length);
      WriteStarted = TRUE;
      if (Written) {
        return TRUE;
      }
    }
    return FALSE;
  }
}

BOOLEAN
RunNormalFlash (
  IN CONST UINT8  *Image OPTIONAL,
  IN UINT32       Size
  )
{
  CHAR8             Bvdt[5];
  REGION_MAP_ENTRY  Entry;
  UINT64            BiosStart;
  UINT64            BiosEnd;
  BOOLEAN           HaveBios;
  CONST UINT8       *Source;
  UINT32            Total;
  UINT32            SourceSize;
  UINT32            Done;
  UINT32            Index;
  UINT32            Count;
  UINT32            Address;
  UINT32            Length;
  BOOLEAN           Partial;
  DEFERRED_BLOCK    Deferred[DEFERRED_BLOCK_MAX];
  UINT32            DeferredCount;
  UINT32            TableOffset;
  BOOLEAN           HaveTable;
  BOOLEAN           HoldsTable;

  TraceEnter (u"RunNormalFlash");
  BuildSignature (Bvdt, "#BVDT", sizeof (Bvdt));
  SetMem (&Entry, sizeof (Entry), 0);
  Entry.Type = REGION_TYPE_END;
  // The earlier engine's image checks never read the flash's region map:
  // without it no block would be kept for last, so it is read here.
  if (!kEarlierEngineBuild || SMI_GetExternalRomMap (NULL, 0)) {
    GetBiosRegionEntry (NULL, &Entry);
  }
  HaveBios  = (BOOLEAN)(Entry.Type == REGION_TYPE_BIOS);
  BiosStart = HaveBios ? (UINT64)GetRomBaseAddress () + Entry.Offset : 0;
  BiosEnd   = HaveBios ? BiosStart + Entry.Size : 0;

  Partial = (BOOLEAN)(g_sFunctionalSwitch.UpdateFSA != 0);
  if (Partial || g_sFunctionalSwitch.AmdDualROM) {
    Source     = Image;
    SourceSize = Size;
  } else {
    Source     = m_pbyNewBiosImage;
    SourceSize = RomSize;
  }
  Total = Partial ? gPartialFlashSize : RomSize;
  if ((Source == NULL) || (Total > SourceSize) || (Partial && (BlockTable[0].Size == 0))) {
    TraceExit (u"RunNormalFlash (Invalid parameter)");
    return FALSE;
  }
  if (Partial) {
    // The partial image starts at the -E offset of the given file.
    Source += g_sFunctionalSwitch.UpdateOffset;
    if ((UINT64)g_sFunctionalSwitch.UpdateOffset + Total > SourceSize) {
      TraceExit (u"RunNormalFlash (Invalid parameter)");
      return FALSE;
    }
  }
  // The version table the image checks read: the block that holds it goes
  // last even when the table does not start its block, so that a flash
  // broken off halfway never shows the new version over old contents.
  TableOffset = 0;
  HaveTable   = FindBvdtMarker (Source, Total, &TableOffset, NULL);
  SMI_APHookPoint (AP_HOOK_BEFORE_WRITE);

  Count         = GetFlashBlockCount ();
  DeferredCount = 0;
  Done          = 0;
  for (Index = 0; (Done < Total) && (Index < NORMAL_FLASH_BLOCK_LIMIT); Index++) {
    if (Partial) {
      Address = Done + g_sFunctionalSwitch.UpdateAddress;
      Length  = BlockTable[0].Size;
      // The last step of a partial flash never writes past its range.
      if (Length > Total - Done) {
        Length = Total - Done;
      }
    } else {
      if (Index >= Count) {
        break;
      }
      Address = BlockTable[Index].Address;
      Length  = BlockTable[Index].Size;
      if ((Length == 0) || (Length > Total - Done)) {
        TraceExit (u"RunNormalFlash (Block table does not fit the ROM)");
        return FALSE;
      }
    }
    ShowFlashProgress (Address, Length);
    if (!Partial && (BlockTable[Index].Flag == 1)) {
      Done += Length;
      continue;
    }
    HoldsTable = (BOOLEAN)(HaveTable && (TableOffset >= Done) && (TableOffset - Done < Length));
    if ((gEngineIsAmdProcessor || (HaveBios && (Address >= BiosStart) && (Address <= BiosEnd))) &&
        (HoldsTable || ((Length >= sizeof (Bvdt)) && (CompareMem (Source + Done, Bvdt, sizeof (Bvdt)) == 0))) &&
        (DeferredCount < DEFERRED_BLOCK_MAX)) {
      Deferred[DeferredCount].Address = Address;
      Deferred[DeferredCount].Length  = Length;
      Deferred[DeferredCount].Done    = Done;
      Deferred[DeferredCount].Block   = Index;
      DeferredCount++;
      Done += Length;
      continue;
    }
    if (!WriteWithRetries (Partial, Index, Done, Address, Source + Done, Length)) {
      TraceExit (u"RunNormalFlash (Write failed)");
      return FALSE;
    }
    Done += Length;
  }

  // Every deferred block is written, after all the others.
  for (Index = 0; Index < DeferredCount; Index++) {
    if (!WriteWithRetries (Partial, Deferred[Index].Block, Deferred[Index].Done, Deferred[Index].Address,
                           Source + Deferred[Index].Done, Deferred[Index].Length)) {
      TraceExit (u"RunNormalFlash (Write BVDT block failed)");
      return FALSE;
    }
  }
  TraceExit (u"RunNormalFlash");
  return TRUE;
}

/// Copies Length bytes at flash address Address from the running flash into
/// the working image (read as whole blocks through 14h).
STATIC
BOOLEAN
MergeFromFlash (
  IN OUT UINT8  *WorkingImage,
  IN UINT32     BlockAddress,
  IN UINT32     BlockSize,
  IN UINT32     Address,
  IN UINT32     Length,
  IN UINT8      *Scratch
  )
{
  UINT32  Base;

  Base = GetRomBaseAddress ();
  if ((Address < BlockAddress) || ((UINT64)Address + Length > (UINT64)BlockAddress + BlockSize) ||
      ((UINT64)Address - Base + Length > RomSize)) {
    return FALSE;
  }
  if (SMI_ReadRom (BlockAddress, BlockSize, Scratch) != ZAPCI_SUCCESS) {
    return FALSE;
  }
  CopyMem (WorkingImage + (Address - Base), Scratch + (Address - BlockAddress), Length);
  return TRUE;
}

VOID
ReProcessBlock (
  IN OUT UINT8  *WorkingImage
  )
{
  UINT32  BlockSize;
  UINT32  Count;
  UINTN   Row;
  UINT32  Start;
  UINT32  End;
  UINT32  Index;
  INT64   First;
  INT64   Last;
  UINT8   *Scratch;

  TraceEnter (u"ReProcessBlock");
  SMI_APHookPoint (AP_HOOK_BEFORE_READ);
  BlockSize = BlockTable[0].Size;
  Count     = GetFlashBlockCount ();
  if ((WorkingImage == NULL) || (BlockSize == 0)) {
    TraceExit (u"ReProcessBlock (Invalid parameter)");
    return;
  }
  Scratch = (UINT8 *)AllocatePool (BlockSize);
  if (Scratch == NULL) {
    TraceExit (u"ReProcessBlock (Allocate buffer failed)");
    return;
  }
  for (Row = 0; Row < PROTECT_AREA_ROWS; Row++) {
    Start = gProtectAreaTable.Start[Row];
    End   = gProtectAreaTable.End[Row];
    if ((Start == 0) || (End < Start)) {
      continue;
    }
    if (((Start % BlockSize) == 0) && ((((UINT64)End + 1) % BlockSize) == 0)) {
      continue;
    }
    First = -1;
    Last  = -1;
    for (Index = 0; (Index < Count) && (Index < FLASH_BLOCK_TABLE_MAX); Index++) {
      UINT32  Address = BlockTable[Index].Address;
      if (Address > End) {
        break;
      }
      if (Address >= Start - (Start % BlockSize)) {
        BlockTable[Index].Flag = 1;
        if ((Address + BlockSize > Start) && (First < 0)) {
          First = Index;
        }
        Last = Index;
      }
    }
    if (First < 0) {
      continue;
    }
    if (First == Last) {
      if (MergeFromFlash (WorkingImage, BlockTable[First].Address, BlockSize, Start, End - Start + 1, Scratch)) {
        BlockTable[First].Flag = 0;
      }
      continue;
    }
    if ((Start % BlockSize) != 0) {
      UINT32  BlockEnd = BlockTable[First].Address + BlockSize;
      if (MergeFromFlash (WorkingImage, BlockTable[First].Address, BlockSize, Start, BlockEnd - Start, Scratch)) {
        BlockTable[First].Flag = 0;
      }
    }
    if ((((UINT64)End + 1) % BlockSize) != 0) {
      UINT32  LastAddress = BlockTable[Last].Address;
      if (MergeFromFlash (WorkingImage, LastAddress, BlockSize, LastAddress, End - LastAddress + 1, Scratch)) {
        BlockTable[Last].Flag = 0;
      }
    }
  }
  FreePool (Scratch);
  TraceExit (u"ReProcessBlock");
}

#define NEW_WRITE_UNIT        0x10000U
#define NEW_WRITE_RETRY       (-6)
#define NEW_WRITE_DONE        1
/// Bound of the steps of one BIOS-driven write (every step advances a block).
#define NEW_WRITE_STEP_LIMIT  (FLASH_BLOCK_TABLE_MAX + 1)

BOOLEAN
RunNewNormalFlash (
  IN CONST UINT8  *Image,
  IN UINT32       Size
  )
{
  UINT32            Units;
  UINT32            Sent;
  UINT32            Slice;
  UINT8             Refused;
  REGION_MAP_ENTRY  Entry;
  UINT32            Offset;
  UINT32            Steps;
  UINT32            Try;
  UINT32            Tries;
  INT32             Answer;
  EFI_PHYSICAL_ADDRESS  SliceAddress;
  UINTN                 SlicePages;
  EFI_STATUS            Status;

  if ((Image == NULL) || (Size == 0) || (m_pbyNewBiosImage == NULL)) {
    return FALSE;
  }
  Units = Size / NEW_WRITE_UNIT + (((Size % NEW_WRITE_UNIT) != 0) ? 1 : 0);
  NewWriteBase = 0;
  if (Size < RomSize) {
    SetMem (&Entry, sizeof (Entry), 0);
    Entry.Type = REGION_TYPE_END;
    GetBiosRegionEntry (NULL, &Entry);
    if (Entry.Type == REGION_TYPE_BIOS) {
      NewWriteBase = Entry.Offset;
    }
  }
  TraceEnter (u"RunNewNormalFlash");
  Refused = 0;
  if (!SMI_PassImageToBios (0, Units, &Refused)) {
    return FALSE;
  }
  // Each slice goes through pages of its own below 4 GiB, so the image
  // itself may lie anywhere (the working image need not be reachable).
  if (AllocatePagesBelow32M (NEW_WRITE_UNIT, &SliceAddress, &SlicePages, &Status) == 0) {
    TraceExit (u"RunNewNormalFlash (Allocate buffer failed)");
    return FALSE;
  }
  for (Sent = 0; Sent < Size; Sent += Slice) {
    Slice = Size - Sent;
    if (Slice > NEW_WRITE_UNIT) {
      Slice = NEW_WRITE_UNIT;
    }
    CopyMem (PhysicalRangeToPointer (SliceAddress, Slice), Image + Sent, Slice);
    if (!SMI_PassImageToBios ((UINT32)SliceAddress, Slice, &Refused) || (Refused != 0)) {
      FreePagesAndClear (&SliceAddress, SlicePages);
      return FALSE;
    }
  }
  FreePagesAndClear (&SliceAddress, SlicePages);

  // At least one try per step: with no try the loop could never advance.
  Tries  = (g_sFunctionalSwitch.VerifyErrorRetryCount == 0) ? 1 : g_sFunctionalSwitch.VerifyErrorRetryCount;
  Offset = 0;
  for (Steps = 0; Steps < NEW_WRITE_STEP_LIMIT; Steps++) {
    if (Offset >= RomSize) {
      break;
    }
    ShowFlashProgress (GetRomBaseAddress () + Offset, BlockTable[0].Size);
    Answer = NEW_WRITE_RETRY;
    for (Try = 0; (Try < Tries) && (Answer == NEW_WRITE_RETRY); Try++) {
      Answer = SMI_NewWriteRom (&Offset, m_pbyNewBiosImage + Offset, (BOOLEAN)(g_sFunctionalSwitch.CompareBeforeWrite != 0),
                                (BOOLEAN)(g_sFunctionalSwitch.VerifyAfterWrite != 0), (INT32)Tries);
    }
    WriteStarted = TRUE;
    if (Answer == NEW_WRITE_DONE) {
      TraceExit (u"RunNewNormalFlash");
      return TRUE;
    }
    if (Answer < 0) {
      LevelPrint (4, u"Function return %d\n", (INTN)Answer);
      TraceExit (u"RunNewNormalFlash (Write failed)");
      return FALSE;
    }
  }
  TraceExit (u"RunNewNormalFlash (Write failed)");
  return FALSE;
}
