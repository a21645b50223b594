/** @file
  The earlier engine's write path: the secure run's write sequence
  (FlashROM_S), the block writer of the whole-ROM plan (SMI_WriteRom, one
  block of the block table per call), the fixed-size-area writer
  (SMI_WriteFSA), the confirmation before flashing and the reader of the
  BIOS region.

  ROM reads go through the engine's SMI_ReadRom, which answers the ZAPCI
  status: 00h is a good read, anything else a failed one.

  Every ZAPCI buffer is released on every path. The block writer never
  reaches past the ROM size: a block table that does not fit the ROM ends
  the write with a failure before anything is sent.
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
#include "ZapciCalls2.h"
#include "FlashEngineFlash.h"

#define WRITE_ROM_BUFFER_LIMIT   0x1FFFFFFFULL   ///< below 512 MiB
#define WRITE_FSA_BUFFER_LIMIT   0x1FFFFFFULL    ///< below 32 MiB
#define WRITE_BLOCK_PAUSE_US     5000
#define FINAL_ACTION_PAUSE_US    50
#define OEM_ODM_BEFORE_WRITE     1
#define OEM_ODM_AFTER_WRITE      2
#define OEM_ODM_WRITE_DONE       1

// ---------------------------------------------------------------------------
// Buffers and reads
// ---------------------------------------------------------------------------

///
/// Whole zeroed pages for Size bytes below Limit, from the engine's SMI
/// buffer allocator (the BIOS's command buffer when it names one).
/// *Work is NULL when nothing could be had; *Address 0 when the memory
/// starts at address 0 (released here).
///
STATIC
EFI_STATUS
AllocateBlockBuffer (
  IN  UINT32      Size,
  IN  UINT64      Limit,
  OUT SMI_BUFFER  *Buffer,
  OUT UINT32      *Address,
  OUT UINT8       **Work
  )
{
  EFI_PHYSICAL_ADDRESS  Memory;
  EFI_STATUS            Status;

  *Address = 0;
  *Work    = NULL;
  // With AllocateMaxAddress the variable goes in as the highest acceptable address and comes back
  // as the address that was allocated.
  Memory   = Limit;
  // A size of 0 is raised to 1 so that at least one page is requested. Sizes are rounded up to
  // whole 4 KiB pages: 1001h bytes take two pages.
  Status   = AllocateSmiBuffer (AllocateMaxAddress, EFI_SIZE_TO_PAGES (Size == 0 ? 1 : Size), &Memory, Buffer);
  if (EFI_ERROR (Status)) {
    // The kind is set by hand on failure, so the caller's structure never describes memory that
    // was not obtained.
    Buffer->Kind = SMI_BUFFER_KIND_NONE;
    return Status;
  }
  if (Memory == 0) {
    ReleaseSmiBuffer (Buffer);
    // Success with a null Work means there is no usable buffer, so callers must test both the
    // status and the pointer. Nothing is left for them to release in that case.
    return EFI_SUCCESS;
  }
  *Address = (UINT32)Memory;
  *Work    = (UINT8 *)PhysicalToPointer (Memory);
  ZeroMem (*Work, EFI_PAGES_TO_SIZE (EFI_SIZE_TO_PAGES (Size == 0 ? 1 : Size)));
  return EFI_SUCCESS;
}

/// Reads Size bytes at Address into the zeroed Work buffer; TRUE on a good read.
STATIC
BOOLEAN
ReadBlock (
  IN UINT32  Address,
  IN UINT32  Size,
  IN UINT8   *Work
  )
{
  // After a write the buffer still holds the very data being verified. Without this clearing, a
  // read that reported success but delivered nothing would compare as equal.
  ZeroMem (Work, Size);
  return (BOOLEAN)(SMI_ReadRom (Address, Size, Work) == ZAPCI_SUCCESS);
}

/// Ends SMI_WriteRom after a failed read: the buffer released, -2.
STATIC
INT32
EndWithReadFailure (
  IN OUT SMI_BUFFER  *Buffer
  )
{
  // The exit for both the compare read and the verify reads. Its -2 is final for the callers,
  // which repeat a block only for -6.
  ReleaseSmiBuffer (Buffer);
  LevelPrint (4, u"Read ROM failed!\n");
  ConsolePrint (u"Read ROM failed!\n");
  TraceExit (u"SMI_WriteRom (Read ROM failed)");
  return -2;
}

/// One ZAPCI 15h write of Size bytes of Data through the call buffer.
STATIC
UINT8
WriteBlockOnce (
  IN UINT32       Memory,
  IN UINT8        *Work,
  IN CONST UINT8  *Data,
  IN UINT32       Size,
  IN UINT32       Address,
  IN UINT16       Flag
  )
{
  // Memory and Work are the physical address and the pointer of one buffer. It is refilled for
  // each write because any ReadBlock in between has replaced its contents with what the ROM holds.
  ZeroMem (Work, Size);
  CopyMem (Work, Data, Size);
  return AsmWriteRom (Memory, Size, Address, Flag);
}

// ---------------------------------------------------------------------------
// SMI_WriteRom: one block of the plan
// ---------------------------------------------------------------------------

/// Accounts the current block as done: 1 at the end of the ROM, else the
/// next entry becomes current and 0.
STATIC
INT32
AccountBlock (
  IN  UINT32  Size,
  OUT UINT32  *Progress
  )
{
  // The offset and the block index are shared with the callers and move only here within
  // SMI_WriteRom, so a failed block stays current and can be tried again. With a ROM of 20000h
  // bytes in blocks of 10000h, the first call sets offset 10000h and index 1 and returns 0; the
  // second reaches 20000h and returns 1, leaving the index at 1.
  NewWriteOffset += Size;
  *Progress       = NewWriteOffset;
  if (NewWriteOffset >= RomSize) {
    return 1;
  }
  NewWriteBlockIndex++;
  return 0;
}

// Handles the block selected by NewWriteBlockIndex and NewWriteOffset; Data must point at that
// block's bytes in the image. The result is 1 when the ROM is complete, 0 when more blocks follow,
// -1 for a bad table, missing buffer or failed write, and -2 for a failed read. A lasting verify
// mismatch gives -3 or -6. RetryCount starts no loop here; it only chooses between those last two.
INT32
SMI_WriteRom (
  OUT UINT32       *Progress,
  IN  CONST UINT8  *Data,
  IN  BOOLEAN      Compare,
  IN  BOOLEAN      Verify,
  IN  UINT32       RetryCount
  )
{
  FLASH_BLOCK_ENTRY  Entry;
  SMI_BUFFER         Buffer;
  UINT32             Memory;
  UINT8              *Work;
  UINT8              Status;
  UINT16             Flag;
  BOOLEAN            Secure;

  TraceEnter (u"SMI_WriteRom");
  // The sign is tested before the casts, since a negative index would turn into a huge unsigned
  // one. The index must lie within both the reported block count and the fixed size of the table.
  if ((NewWriteBlockIndex < 0) || ((UINT32)NewWriteBlockIndex >= GetFlashBlockCount ()) ||
      ((UINT32)NewWriteBlockIndex >= FLASH_BLOCK_TABLE_MAX))
  {
    ConsolePrint (u"SMI_WriteRom (Block index outside the block table)\n");
    TraceExit (u"SMI_WriteRom (Block index outside the block table)");
    return -1;
  }
  Entry = BlockTable[NewWriteBlockIndex];
  // The sum is made in 64 bits so that a large offset plus size cannot wrap around and slip under
  // the ROM size. A zero size is refused because the offset would never advance.
  if ((Entry.Size == 0) || ((UINT64)NewWriteOffset + Entry.Size > RomSize)) {
    ConsolePrint (u"SMI_WriteRom (Block table does not fit the ROM)\n");
    TraceExit (u"SMI_WriteRom (Block table does not fit the ROM)");
    return -1;
  }
  // A block with flag 1 is counted as done without being read or written. The test stands before
  // the allocation, so there is no buffer to release.
  if (Entry.Flag == 1) {
    TraceExit (u"SMI_WriteRom");
    return AccountBlock (Entry.Size, Progress);
  }

  if (EFI_ERROR (AllocateBlockBuffer (Entry.Size, WRITE_ROM_BUFFER_LIMIT, &Buffer, &Memory, &Work))) {
    ConsolePrint (u"SMI_WriteRom (Allocate memory fail)");
    TraceExit (u"SMI_WriteRom (Allocate memory fail)");
    return -1;
  }
  if (Work == NULL) {
    ConsolePrint (u"SMI_WriteRom (Address is NULL)");
    TraceExit (u"SMI_WriteRom (Address is NULL)");
    return -1;
  }

  // With the secure data flag set, the write carries flag 1 and the compare read below is skipped,
  // so the block is sent even if the ROM already holds the same data.
  Secure       = IsSecureDataFlag ();
  Flag         = (UINT16)(Secure ? 1 : 0);
  // Set before the block is first accessed and left set on every later exit except a failed
  // compare read, which comes before this block's write.
  WriteStarted = TRUE;

  if (Compare && !Secure) {
    if (!ReadBlock (Entry.Address, Entry.Size, Work)) {
      WriteStarted = FALSE;
      return EndWithReadFailure (&Buffer);
    }
    // An identical block needs no erase and write; it is accounted as done and the caller moves on
    // as after a real write.
    if (CompareMem (Work, Data, Entry.Size) == 0) {
      ReleaseSmiBuffer (&Buffer);
      TraceExit (u"SMI_WriteRom");
      return AccountBlock (Entry.Size, Progress);
    }
  }

  Status = WriteBlockOnce (Memory, Work, Data, Entry.Size, Entry.Address, Flag);
  // An answer that the ROM already has this data counts as success on the first write. It also
  // bypasses the verification below, which runs only after ZAPCI_SUCCESS.
  if ((Status != ZAPCI_SUCCESS) && (Status != ZAPCI_SAME_DATA)) {
    ReleaseSmiBuffer (&Buffer);
    LevelPrint (4, u"ZAPCI return not success! (0x%02x)\n", (UINT32)Status);
    ConsolePrint (u"ZAPCI 15h fail (0x%02x).\r\n", (UINT32)Status);
    TraceExit (u"SMI_WriteRom (ZAPCI 15h fail)");
    return -1;
  }

  if (Verify && (Status == ZAPCI_SUCCESS)) {
    if (!ReadBlock (Entry.Address, Entry.Size, Work)) {
      return EndWithReadFailure (&Buffer);
    }
    if (CompareMem (Work, Data, Entry.Size) != 0) {
      // A mismatch earns one immediate rewrite inside the same call, before any retry by the
      // caller. This time the same-data answer is not accepted, as the read-back has just shown a
      // difference.
      Status = WriteBlockOnce (Memory, Work, Data, Entry.Size, Entry.Address, Flag);
      if (Status != ZAPCI_SUCCESS) {
        ReleaseSmiBuffer (&Buffer);
        LevelPrint (4, u"ZAPCI return not success on write retry! (0x%02x)\n", (UINT32)Status);
        ConsolePrint (u"ZAPCI 15h return not success on write retry! (0x%02x)\n", (UINT32)Status);
        TraceExit (u"SMI_WriteRom (ZAPCI 15h retry fail)");
        return -1;
      }
      if (!ReadBlock (Entry.Address, Entry.Size, Work)) {
        return EndWithReadFailure (&Buffer);
      }
      if (CompareMem (Work, Data, Entry.Size) != 0) {
        ReleaseSmiBuffer (&Buffer);
        LevelPrint (4, u"Verify after write failed!\n");
        ConsolePrint (u"Verify after write failed!\n");
        TraceExit (u"SMI_WriteRom (Verify after write failed)");
        // -6 tells the caller that repeating the block is allowed, -3 that no retries were
        // configured. Since each call can write twice, a retry count of 2 means up to three calls
        // and six writes of one block.
        return (RetryCount == 0) ? -3 : -6;
      }
    }
  }

  ReleaseSmiBuffer (&Buffer);
  TraceExit (u"SMI_WriteRom");
  return AccountBlock (Entry.Size, Progress);
}

// ---------------------------------------------------------------------------
// SMI_WriteFSA: the fixed-size area
// ---------------------------------------------------------------------------

STATIC
INT32
AccountFsaBlock (
  IN OUT UINT32        *Progress,
  IN     UINT32        Size,
  IN     CONST CHAR16  *Complete,
  IN     CONST CHAR16  *Continue
  )
{
  *Progress      += Size;
  // Here progress is measured against the partial area, not the ROM size, and the block index does
  // not move. The trace exit is written here as well, so callers return the result directly.
  NewWriteOffset += Size;
  if (*Progress >= gPartialFlashSize) {
    TraceExit (Complete);
    return 1;
  }
  TraceExit (Continue);
  return 0;
}

// Writes the next step of a fixed area that starts at UpdateAddress, with *Progress as the only
// position it goes by. Every write is read back and compared, with no option to turn that off and
// no retry. It returns 1 when the area is complete, 0 when more remains, -1 for a bad size,
// missing buffer or failed write, -2 for a failed read and -3 for a mismatch.
INT32
SMI_WriteFSA (
  IN OUT UINT32       *Progress,
  IN     CONST UINT8  *Data,
  IN     BOOLEAN      Compare
  )
{
  SMI_BUFFER  Buffer;
  UINT32      Memory;
  UINT8       *Work;
  UINT32      Address;
  UINT32      Size;
  UINT8       Status;
  INT32       Result;

  TraceEnter (u"SMI_WriteFSA");
  // All steps take their size from the first table entry, whatever the sizes of the other blocks
  // are.
  Size = (GetFlashBlockCount () != 0) ? BlockTable[0].Size : 0;
  // Refusing a position at or past the end also keeps the subtraction below from wrapping.
  if ((Size == 0) || (*Progress >= gPartialFlashSize)) {
    TraceExit (u"SMI_WriteFSA (Flash size incorrect)");
    return -1;
  }
  //
  // The last step of an area that does not end on a block boundary writes
  // only what is left of the area.
  //
  if (Size > gPartialFlashSize - *Progress) {
    // With an area of 18000h bytes and blocks of 10000h, the second step starts at 10000h and is
    // cut to 8000h.
    Size = gPartialFlashSize - *Progress;
  }
  Address = g_sFunctionalSwitch.UpdateAddress + *Progress;

  if (EFI_ERROR (AllocateBlockBuffer (Size, WRITE_FSA_BUFFER_LIMIT, &Buffer, &Memory, &Work))) {
    TraceExit (u"SMI_WriteFSA (Allocate physical memory failed)");
    return -1;
  }
  if (Work == NULL) {
    TraceExit (u"SMI_WriteFSA (Allocate physical memory failed. Buffer is NULL.)");
    return -1;
  }
  WriteStarted = TRUE;

  if (Compare) {
    if (!ReadBlock (Address, Size, Work)) {
      ReleaseSmiBuffer (&Buffer);
      WriteStarted = FALSE;
      TraceExit (u"SMI_WriteFSA (Read ROM for compare failed)");
      return -2;
    }
    if (CompareMem (Work, Data, Size) == 0) {
      ReleaseSmiBuffer (&Buffer);
      return AccountFsaBlock (Progress, Size, u"SMI_WriteFSA (Block the same, Update block complete)",
                              u"SMI_WriteFSA (Block the same, Continue to update block)");
    }
  }

  Status = WriteBlockOnce (Memory, Work, Data, Size, Address, 0);
  // Only ZAPCI_SUCCESS continues; the same-data answer that SMI_WriteRom accepts on its first
  // write ends this step with -1.
  if (Status != ZAPCI_SUCCESS) {
    ReleaseSmiBuffer (&Buffer);
    TraceExit (u"SMI_WriteFSA (Write failed)");
    return -1;
  }
  if (!ReadBlock (Address, Size, Work)) {
    ReleaseSmiBuffer (&Buffer);
    TraceExit (u"SMI_WriteFSA (Read ROM for verify failed)");
    return -2;
  }
  // The comparison is made before the release because Work points into the buffer being released.
  Result = (CompareMem (Work, Data, Size) == 0) ? 0 : -3;
  ReleaseSmiBuffer (&Buffer);
  if (Result != 0) {
    TraceExit (u"SMI_WriteFSA (Data compare after write failed)");
    return -3;
  }
  return AccountFsaBlock (Progress, Size, u"SMI_WriteFSA (Update block complete)", u"SMI_WriteFSA (Continue to update block)");
}

// ---------------------------------------------------------------------------
// The planned blocks of the normal flash
// ---------------------------------------------------------------------------

BOOLEAN
WritePlannedBlock (
  IN BOOLEAN      Partial,
  IN UINT32       Index,
  IN UINT32       Offset,
  IN CONST UINT8  *Data
  )
{
  UINT32  Progress;
  UINT32  Retry;
  INT32   Result;

  // The position after the write is dropped with this local variable: the caller names the index
  // and offset anew for each block.
  Progress = Offset;
  if (Partial) {
    // Both 0 and 1 count as success, so the caller is not told here that the area is complete.
    return (BOOLEAN)(SMI_WriteFSA (&Progress, Data, (BOOLEAN)(g_sFunctionalSwitch.CompareBeforeWrite != 0)) >= 0);
  }
  // SMI_WriteRom takes its block from these globals, so they are set from the arguments first.
  // They are not set again inside the loop, as a call that returns -6 leaves them unchanged.
  NewWriteBlockIndex = (INT32)Index;
  NewWriteOffset     = Offset;
  for (Retry = 0; ; Retry++) {
    Result = SMI_WriteRom (&Progress, Data, (BOOLEAN)(g_sFunctionalSwitch.CompareBeforeWrite != 0),
                           (BOOLEAN)(g_sFunctionalSwitch.VerifyAfterWrite != 0), g_sFunctionalSwitch.VerifyErrorRetryCount);
    // Only -6 is repeated. With a retry count of 2 the calls run with Retry at 0, 1 and 2, and a
    // third -6 ends the loop as a failure.
    if ((Result != -6) || (Retry >= g_sFunctionalSwitch.VerifyErrorRetryCount)) {
      break;
    }
  }
  if (Result < 0) {
    LevelPrint (4, u"Write block failed. Result: %d\n", Result);
    return FALSE;
  }
  return TRUE;
}

// ---------------------------------------------------------------------------
// Confirmation
// ---------------------------------------------------------------------------

BOOLEAN
SMI_FlashBeforeConfirm (
  VOID
  )
{
  // The customization step comes first; when it refuses, the user is not asked at all.
  if (!SMI_OEMODMCustomization ()) {
    return FALSE;
  }
  return AskFlashConfirmation ();
}

// ---------------------------------------------------------------------------
// FlashROM_S
// ---------------------------------------------------------------------------

STATIC
CONST CHAR16 *
WriteResultText (
  IN INT32  Result
  )
{
  // -3 has no text of its own and gives NULL, so the caller must test the pointer before printing.
  switch (Result) {
    case 0:  return u"Write block OK, continue writting...\n";
    case 1:  return u"Write ROM finish!\n";
    case -1: return u"Write block failed!\n";
    case -2: return u"Verify error after write!\n";
    case -6: return u"Verify error after write! (Doing retry.)\n";
    default: return NULL;
  }
}

// Runs the whole secure flash: model check, confirmation and customization hook first, then block
// table preparation, the write loop, the optional factory copy restore and the closing steps. It
// returns 1 on success, -1 on failure and 5000 when the confirmation is declined; these exits
// before the loop leave the ROM unwritten by this function.
INTN
FlashROM_S (
  VOID
  )
{
  BOOLEAN       Compare;
  BOOLEAN       Verify;
  UINT32        RetryCount;
  UINT32        Retry;
  UINT32        Progress;
  UINT32        Base;
  UINT32        BlockSize;
  UINT32        Steps;
  INT32         Result;
  CONST CHAR16  *Text;

  TraceEnter (u"FlashROM_S");
  Compare    = (BOOLEAN)(g_sFunctionalSwitch.CompareBeforeWrite != 0);
  Verify     = (BOOLEAN)(g_sFunctionalSwitch.VerifyAfterWrite != 0);
  RetryCount = g_sFunctionalSwitch.VerifyErrorRetryCount;
  SetBlockCount (GetFlashBlockCount ());

  // This check stands in for the regular one, so it runs only when CheckModelName is off.
  if (!g_sFunctionalSwitch.CheckModelName &&
      !SMI_SkipModelCheckVerify (RomSize, gEcImageSize, BlockTable, m_pbyNewBiosImage, m_pbyEcImage))
  {
    LevelPrint (4, u"ERROR: SMI_SkipModelCheckVerify ()\n");
    TraceExit (u"FlashROM_S");
    return -1;
  }
  if (g_sFunctionalSwitch.Confirm && !SMI_FlashBeforeConfirm ()) {
    TraceExit (u"FlashROM_S");
    // A value apart from -1 lets the caller tell a declined confirmation from an error.
    return 5000;
  }
  if (!SMI_OemOdmCustom2 (OEM_ODM_BEFORE_WRITE, 0)) {
    LevelPrint (4, u"ERROR: SMI_OemOdmCustom2 (0x01)\n");
    TraceExit (u"FlashROM_S");
    return -1;
  }

  ReProcessBlock (m_pbyNewBiosImage);
  // The flags are cleared after ReProcessBlock so that the forced value is the last one set. With
  // every flag 0, SMI_WriteRom does not take its early exit for blocks marked 1.
  if (g_sFunctionalSwitch.FlatForceFlash) {
    SetAllBlockFlags (0);
  }

  Base      = GetRomBaseAddress ();
  BlockSize = (GetFlashBlockCount () != 0) ? BlockTable[0].Size : 0;
  // The loop reads the image up to RomSize, so a ROM larger than the image buffer is refused
  // before the first write.
  if ((BlockSize == 0) || (m_pbyNewBiosImage == NULL) || (RomSize > ENGINE_NEW_BIOS_IMAGE_SIZE)) {
    LevelPrint (4, u"Write block failed. Result: %d\n", -1);
    TraceExit (u"FlashROM_S");
    return -1;
  }
  if (g_sFunctionalSwitch.UpdateFSA) {
    ShowFlashProgress (g_sFunctionalSwitch.UpdateAddress, BlockSize);
  } else {
    ShowFlashProgress (BlockTable[0].Address, BlockTable[0].Size);
  }

  //
  // A write pass starts at the first block.
  //
  NewWriteBlockIndex = 0;
  NewWriteOffset     = 0;
  Retry              = 0;
  Progress           = 0;
  Result             = -1;
  //
  // Bounded: every step moves on by a block, except the retries of one
  // block, which are bounded by the retry count.
  //
  for (Steps = 0; Steps < (FLASH_BLOCK_TABLE_MAX + 1) * (RetryCount + 1); Steps++) {
    ShowFlashProgress (Base + Progress, BlockSize);
    if (g_sFunctionalSwitch.UpdateFSA) {
      // A full block must fit in the image buffer from the current position, even where
      // SMI_WriteFSA would shorten the last step. The area's data is taken from the start of the
      // image: progress 0 pairs the first image byte with UpdateAddress.
      if ((UINT64)Progress + BlockSize > ENGINE_NEW_BIOS_IMAGE_SIZE) {
        Result = -1;
      } else {
        Result = SMI_WriteFSA (&Progress, m_pbyNewBiosImage + Progress, Compare);
      }
    } else {
      gBS->Stall (WRITE_BLOCK_PAUSE_US);
      // The image position comes from the shared offset, which a failed call does not move, so a
      // retry sends the same bytes to the same block.
      Result = SMI_WriteRom (&Progress, m_pbyNewBiosImage + NewWriteOffset, Compare, Verify, RetryCount);
      Text   = WriteResultText (Result);
      if (Text != NULL) {
        // The text is used as the format string itself, so the strings in WriteResultText must not
        // contain percent signs.
        LevelPrint (4, Text);
      }
      // A -6 within the limit goes straight to the next step. Once the retries are used up it
      // falls through to the failure test below. Any other result resets the counter, giving each
      // block its own set of retries.
      if (Result == -6) {
        if (Retry < RetryCount) {
          Retry++;
          continue;
        }
      } else {
        Retry = 0;
      }
    }
    if (Result == 1) {
      break;
    }
    if (Result < 0) {
      LevelPrint (4, u"Write block failed. Result: %d\n", Result);
      TraceExit (u"FlashROM_S");
      return -1;
    }
  }
  // Catches a loop that ran out of steps while the last result was still 0 or -6, which must not
  // pass as a complete write.
  if (Result != 1) {
    LevelPrint (4, u"Write block failed. Result: %d\n", Result);
    TraceExit (u"FlashROM_S");
    return -1;
  }

  LevelPrint (4, u"Write ROM complete!\n");
  // The restore runs only after the new image is fully written, so this failure returns -1 with
  // the ROM already changed. It waits for a key so the message can be read.
  if (g_sFunctionalSwitch.RestoreFactoryCopy && !SMI_FactoryCopyRestore ()) {
    ConsolePrint (
      u"Flash process will be terminated!\r\nRestoring factory copy failed.\r\n"
      u"It may cause by onboard BIOS doesn't support the ZAPCI interface of factory copy restore.\r\n"
      u"Please contact OEM BIOS engineer to add the feature.\r\n\r\nPress any key to end flash process.\r\n");
    WaitForKey (NULL);
    TraceExit (u"FlashROM_S");
    return -1;
  }
  // Brings the display to the last block. With the base at FF000000h, a ROM of 1000000h bytes and
  // blocks of 10000h, that is FFFF0000h.
  ShowFlashProgress (Base + RomSize - BlockSize, BlockSize);
  EndProgress ();
  // The hook's answer is not used here, since the write can no longer be stopped.
  SMI_OemOdmCustom2 (OEM_ODM_AFTER_WRITE, OEM_ODM_WRITE_DONE);
  if ((g_sFunctionalSwitch.Shutdown == 1) || (g_sFunctionalSwitch.Reboot == 0)) {
    gBS->Stall (FINAL_ACTION_PAUSE_US);
  }
  TraceExit (u"FlashROM_S");
  return 1;
}

// ---------------------------------------------------------------------------
// ReadBiosRomData
// ---------------------------------------------------------------------------

EFI_STATUS
ReadBiosRomData (
  OUT UINT8    *Buffer,
  IN  BOOLEAN  ShowProgress
  )
{
  // Reads the BIOS region into Buffer at the same offsets the blocks have in the ROM, so Buffer
  // must span RomSize bytes and not just the region. Blocks outside the region are not read and
  // their bytes in Buffer keep their old contents. Each failure returns EFI_UNSUPPORTED, possibly
  // after some blocks were filled in.
  CONST REGION_RECORD  *Bios;
  UINT64               First;
  UINT64               Last;
  UINT32               Index;
  UINT32               Count;
  UINT32               Offset;
  UINT32               Size;
  BOOLEAN              AllBlocks;

  TraceEnter (u"ReadBiosRomData");
  Bios      = &gCurrentRegionMap[RegionRecordBios];
  First     = (UINT64)GetRomBaseAddress () + Bios->Offset;
  // Last is inclusive. 64 bits are needed for a region that ends at 4 GiB: with First at FF500000h
  // and a size of B00000h, the sum is 100000000h before the 1 is taken off.
  Last      = First + Bios->Size - 1;
  // A BIOS region at offset 0 is taken to mean that the whole ROM is wanted, so the address filter
  // is turned off.
  AllBlocks = (BOOLEAN)(Bios->Offset == 0);
  Count     = GetFlashBlockCount ();
  if ((Buffer == NULL) || (Count == 0)) {
    TraceExit (u"ReadBiosRomData (SMI_ReadRom fail)");
    return EFI_UNSUPPORTED;
  }
  if (ShowProgress) {
    ShowFlashProgress (BlockTable[0].Address, BlockTable[0].Size);
  }
  Offset = 0;
  Size   = 0;
  for (Index = 0; (Index < Count) && (Index < FLASH_BLOCK_TABLE_MAX) && (Offset < RomSize); Index++) {
    Size = BlockTable[Index].Size;
    // Tested before each read, so no block is stored past RomSize bytes of the buffer.
    if ((Size == 0) || ((UINT64)Offset + Size > RomSize)) {
      TraceExit (u"ReadBiosRomData (SMI_ReadRom fail)");
      return EFI_UNSUPPORTED;
    }
    if (ShowProgress) {
      ShowFlashProgress (BlockTable[Index].Address, Size);
    }
    // Only the block's start address counts. A block that starts below the region and reaches into
    // it is not read.
    if (AllBlocks || ((BlockTable[Index].Address >= First) && (BlockTable[Index].Address <= Last))) {
      if (SMI_ReadRom (BlockTable[Index].Address, Size, Buffer + Offset) != ZAPCI_SUCCESS) {
        TraceExit (u"ReadBiosRomData (SMI_ReadRom fail)");
        return EFI_UNSUPPORTED;
      }
    }
    // The offset advances for skipped blocks too, which keeps each later block at its ROM position
    // in the buffer.
    Offset += Size;
  }
  if (ShowProgress) {
    // Size still holds the last block's size from the loop, so the display ends on the final
    // stretch of the ROM.
    ShowFlashProgress (GetRomBaseAddress () + RomSize - Size, Size);
    EndProgress ();
  }
  TraceExit (u"ReadBiosRomData");
  return EFI_SUCCESS;
}
