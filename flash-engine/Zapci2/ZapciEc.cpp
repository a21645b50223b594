/** @file
  EC flash calls: the EC part's size check (21h) and the hand-over of the EC
  image (20h), as one block or in blocks of EcBlockSize KiB, in the old and
  the new block form.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>

#include "EngineHelpers.h"
#include "EngineInit.h"
#include "EngineLog.h"
#include "EnginePackage.h"
#include "ZapciCalls.h"
#include "ZapciInternal.h"
#include "ZapciCalls2.h"
#include "Zapci2Internal.h"
#include "EngineBuild.h"

// Sends an EC image to the BIOS through SMI calls, normally after asking whether the EC part can
// hold it. The flows share two globals: the image buffer m_pbyEcImage and EcSize, the number of
// bytes used in it. EcForceFlash and EcForceFlashWithPercentage load both only when their switch
// is set; FlashEcWithoutProcess and FlashEc load nothing, so both must be filled before them.
// EcOneCall sends the image as a single block and EcInBlocks cuts it up, each going through
// SMI_EcIsSupport and then SMI_EcWrite.
UINT32  EcSize = 0;

// ---------------------------------------------------------------------------
// 21h
// ---------------------------------------------------------------------------

ZAPCI2_REPLACEABLE
INT32
SMI_EcIsSupport (
  IN UINT32  EcFileSize
  )
{
  SMI_BUFFER  Buffer;
  UINT32      Address;
  UINT8       *Page;
  // Eight bytes of signature, four of size or count and ten 4-byte sizes: 8 + 4 + 10 * 4 = 52.
  UINT8       Record[EC_SUPPORT_RECORD_SIZE];
  UINT8       SizeCode;
  UINT16      Answer;
  UINT8       Status;
  UINTN       Attempt;
  UINT64      PartSize;
  UINT32      Count;
  UINT32      Index;

  TraceEnter (u"SMI_EcIsSupport");
  SizeCode = EcSizeToCode (EcFileSize);
  if (!ZapciAllocate (ZAPCI_PAGE_SIZE, &Buffer, &Address)) {
    TraceExit (u"SMI_EcIsSupport (Allocate memory fail)");
    return -1;
  }
  Page = ZapciPointer (Address, ZAPCI_PAGE_SIZE);
  // Clearing the record makes size entries the BIOS leaves alone add 0 to the sum below.
  ZeroMem (Page, EC_SUPPORT_RECORD_SIZE);
  BuildSignature ((CHAR8 *)Page, EC_SUPPORT_SIGNATURE, 8);
  CopyMem (Page + 8, &EcFileSize, sizeof (EcFileSize));

  LevelPrint (4, u"EC rom size : 0x%x, in Byte %x\n", EcFileSize, (UINT32)SizeCode);

  // With a retry count of 0 the loop never runs; this value then ends the check with -1 instead of
  // reading an answer nobody gave.
  Status = ZAPCI_STATUS_NOT_CALLED;
  Answer = 0;
  for (Attempt = 0; Attempt < g_sFunctionalSwitch.SMIErrorRetryCount; Attempt++) {
    if (Attempt != 0) {
      ZapciRetryWait ();
    }
    // The answer packs two bytes: the status in the low one, the size code of the part in the high
    // one.
    Answer = AsmEcIsSupport (SizeCode, Address);
    Status = (UINT8)(Answer & 0xFF);
    if (Status == ZAPCI_SUCCESS) {
      break;
    }
  }

  if (Status != ZAPCI_SUCCESS) {
    PrintError (u"Error: %a\r\n", g_sFunctionalSwitch.MessageString8);
    // Not supported, or no call made at all (no answer to read).
    if ((Status == ZAPCI_FUN_NOT_SUPPORTED) || (Status == ZAPCI_STATUS_NOT_CALLED)) {
      ReleaseSmiBuffer (&Buffer);
      TraceExit (u"SMI_EcIsSupport (ZAPCI 21h failed)");
      return -1;
    }
  }

  // Page lies in the SMI buffer, so the record is copied out before the release.
  CopyMem (Record, Page, sizeof (Record));
  ReleaseSmiBuffer (&Buffer);

  // A code that converts to 0 bytes means the part is described by the record instead: a count at
  // offset 8, where the file size went in, and the sizes from offset 12. A count of 2 with 20000h
  // and 10000h gives a part of 30000h bytes.
  PartSize = EcSizeCodeToBytes ((UINT8)(Answer >> 8));
  if (PartSize == 0) {
    CopyMem (&Count, Record + 8, sizeof (Count));
    // The record holds at most ten sizes; a larger count is cut to them.
    if (Count > EC_SUPPORT_MAX_SIZES) {
      Count = EC_SUPPORT_MAX_SIZES;
    }
    for (Index = 0; Index < Count; Index++) {
      UINT32  One;

      CopyMem (&One, Record + 12 + 4 * Index, sizeof (One));
      // The sum is 64 bits wide, so ten 32-bit sizes cannot wrap it.
      PartSize += One;
    }
  }

  // A file exactly as large as the part passes.
  if (PartSize < EcFileSize) {
    TraceExit (u"SMI_EcIsSupport (Ec file is larger than Ec rom part)");
    return -1;
  }
  // Callers compare the result with -1 only, so the limit below also keeps a size such as
  // FFFFFFFFh from being cast into a refusal.
  TraceExit (u"SMI_EcIsSupport");
  // Part sizes beyond what the result can carry are reported at its limit.
  return (PartSize > (UINT64)MAX_INT32) ? MAX_INT32 : (INT32)PartSize;
}

// ---------------------------------------------------------------------------
// 20h
// ---------------------------------------------------------------------------

STATIC
BOOLEAN
IsNewEcForm (
  VOID
  )
{
  return (BOOLEAN)(g_sFunctionalSwitch.ZAPCIVersion >= EC_NEW_FORM_ZAPCI_VERSION);
}

/// What the BIOS does after the EC flash (CL of the last block).
STATIC
UINT8
EcAfterAction (
  VOID
  )
{
  // Shutdown wins when both switches are set.
  if (g_sFunctionalSwitch.Shutdown) {
    return EC_ACTION_SHUTDOWN;
  }
  if (g_sFunctionalSwitch.Reboot) {
    return EC_ACTION_REBOOT;
  }
  return EC_ACTION_NONE;
}

// Copies one block of the EC image buffer into an SMI buffer and hands it over. The block's offset
// is BlockNumber times BlockSize: block 3 of 10000h bytes starts at 30000h.
ZAPCI2_REPLACEABLE
BOOLEAN
SMI_EcWrite (
  IN UINT8    BlockNumber,
  IN UINT32   BlockSize,
  IN BOOLEAN  IsLast
  )
{
  SMI_BUFFER  Buffer;
  UINT32      Address;
  UINT8       *Data;
  UINT64      Start;
  UINT64      Length;
  UINT8       Cl;
  UINT8       Ch;
  UINT8       Status;
  UINTN       Attempt;

  TraceEnter (u"SMI_EcWrite");
  if (!ZapciAllocate (BlockSize, &Buffer, &Address)) {
    TraceExit (u"SMI_EcWrite (Allocate memory fail)");
    return FALSE;
  }
  if (Address == 0) {
    ReleaseSmiBuffer (&Buffer);
    TraceExit (u"SMI_EcWrite (Address is NULL)");
    return FALSE;
  }
  Data = ZapciPointer (Address, BlockSize);
  ZeroMem (Data, BlockSize);

  // The block comes from the EC image buffer; nothing is read past its end.
  Start = (UINT64)BlockNumber * BlockSize;
  // A block that crosses the end of the buffer is filled up with the zeros set above: block 5 of
  // 60000h bytes starts at 1E0000h, so 20000h bytes are copied from the 2 MiB buffer. With no
  // buffer, or a start past its end, the block goes out as zeros.
  if ((m_pbyEcImage != NULL) && (Start < ENGINE_EC_IMAGE_SIZE)) {
    Length = ENGINE_EC_IMAGE_SIZE - Start;
    if (Length > BlockSize) {
      Length = BlockSize;
    }
    CopyMem (Data, m_pbyEcImage + Start, (UINTN)Length);
  }

  // The new form keeps the block number in CH and tells the end through CL, which holds EFh until
  // the last block. The old form tells the end through CH, so CL carries the after-action in each
  // call, reboot when EcAction20h is off.
  if (IsNewEcForm ()) {
    Ch = BlockNumber;
    Cl = EC_ACTION_CONTINUE;
    if (IsLast) {
      Cl = g_sFunctionalSwitch.EcAction20h ? EcAfterAction () : EC_ACTION_NONE;
    }
  } else {
    Ch = IsLast ? EC_CLOSING_BLOCK : BlockNumber;
    Cl = g_sFunctionalSwitch.EcAction20h ? EcAfterAction () : EC_ACTION_REBOOT;
  }

  SMI_APHookPoint (4);

  Status = ZAPCI_STATUS_NOT_CALLED;
  for (Attempt = 0; Attempt < g_sFunctionalSwitch.SMIErrorRetryCount; Attempt++) {
    if (Attempt != 0) {
      ZapciRetryWait ();
    }
    Status = AsmEcWrite (Address, BlockSize, Cl, Ch);
    if (Status == ZAPCI_SUCCESS) {
      break;
    }
  }
  ReleaseSmiBuffer (&Buffer);
  if (Status != ZAPCI_SUCCESS) {
    TraceExit (u"SMI_EcWrite (Ec write fail BIOS return not ZAPCI_SUCCESS)");
    return FALSE;
  }
  TraceExit (u"SMI_EcWrite");
  return TRUE;
}

// ---------------------------------------------------------------------------
// EC flows
// ---------------------------------------------------------------------------

/// Loads the embedded EC block into the EC image buffer.
STATIC
BOOLEAN
LoadEmbeddedEc (
  IN CONST CHAR16  *TooBigTrace
  )
{
  CONST PACKAGE_BLOCK_HEADER  *Block;

  Block = g_sEcImage;
  // A package without an EC block is no failure here: EcSize becomes 0 and the load succeeds.
  EcSize = (Block == NULL) ? 0 : Block->DataSize;
  if (EcSize > ENGINE_EC_IMAGE_SIZE) {
    // The caller has already traced its entry, so the failing load closes the trace and the caller
    // just returns.
    TraceExit (TooBigTrace);
    return FALSE;
  }
  if (m_pbyEcImage == NULL) {
    PrintError (u"Error: no EC image buffer.\r\n");
    TraceExit (TooBigTrace);
    return FALSE;
  }
  // The image bytes follow the block header directly.
  if (EcSize != 0) {
    CopyMem (m_pbyEcImage, (CONST UINT8 *)(Block + 1), EcSize);
  }
  return TRUE;
}

/// The size check and the one-call write (steps after the load).
STATIC
BOOLEAN
EcOneCall (
  IN CONST CHAR16  *CheckTrace,
  IN CONST CHAR16  *WriteTrace,
  IN CONST CHAR16  *DoneTrace,
  IN BOOLEAN       ShowCheckText
  )
{
  if (!g_sFunctionalSwitch.EcIgnore21h) {
    if (SMI_EcIsSupport (EcSize) == -1) {
      if (ShowCheckText) {
        PrintMessage (u"Get EC part information fail.");
      }
      TraceExit (CheckTrace);
      return FALSE;
    }
  }
  PrintMessage (u"Flash EC\n");
  // The whole image is block 0 and the last block at once: CH is EFh in the old form and 0 in the
  // new one.
  if (!SMI_EcWrite (0, EcSize, TRUE)) {
    TraceExit (WriteTrace);
    return FALSE;
  }
  TraceExit (DoneTrace);
  return TRUE;
}

ZAPCI2_REPLACEABLE
CONST UINT8 *GetShellUpdateImage (OUT UINT32 *Size);

///
/// The earlier engine's EC-only flash: with UpdateEc the file given to the
/// run is the EC image; the EC part is asked about only below ZAPCI 1806h
/// or with UpdateEc, and a refusal ends it without a console line.
///
BOOLEAN
EarlierEcForceFlash (
  VOID
  )
{
  CONST UINT8  *Image;
  UINT32       Size;

  if (g_sFunctionalSwitch.UpdateEc) {
    Image = GetShellUpdateImage (&Size);
    // Size is read only after Image is known not to be NULL.
    if ((Image == NULL) || (Size > ENGINE_EC_IMAGE_SIZE) || (m_pbyEcImage == NULL)) {
      TraceExit (u"EcForceFlash (EC size too big. bigger then 2M.)");
      return FALSE;
    }
    CopyMem (m_pbyEcImage, Image, Size);
    EcSize = Size;
  }
  // EcIgnore21h plays no part here. At 1807h without UpdateEc the part is not asked about.
  if (((g_sFunctionalSwitch.ZAPCIVersion < 0x1806) || g_sFunctionalSwitch.UpdateEc) && (SMI_EcIsSupport (EcSize) == -1)) {
    TraceExit (u"EcForceFlash ()");
    return FALSE;
  }
  PrintMessage (u"Flash EC\n");
  if (!SMI_EcWrite (0, EcSize, TRUE)) {
    TraceExit (u"EcForceFlash (EC write fail)");
    return FALSE;
  }
  TraceExit (u"EcForceFlash");
  return TRUE;
}

BOOLEAN
EcForceFlash (
  VOID
  )
{
  TraceEnter (u"EcForceFlash");
  // Chosen at build time, so one build always takes the same branch.
  if constexpr (kEarlierEngineBuild) {
    return EarlierEcForceFlash ();
  }
  if (g_sFunctionalSwitch.UpdateEc) {
    if (!LoadEmbeddedEc (u"EcForceFlash (EC size too big. bigger then 2M.)")) {
      return FALSE;
    }
  }
  return EcOneCall (u"EcForceFlash ()", u"EcForceFlash (EC write fail)", u"EcForceFlash", TRUE);
}

ZAPCI2_REPLACEABLE
BOOLEAN
FlashEcWithoutProcess (
  VOID
  )
{
  TraceEnter (u"FlashEcWithoutProcess");
  return EcOneCall (u"FlashEcWithoutProcess (EC size too big.", u"FlashEcWithoutProcess (EC write fail)",
                    u"FlashEcWithoutProcess", TRUE);
}

/// Steps 2 to 6 of the block flow.
STATIC
BOOLEAN
EcInBlocks (
  IN CONST CHAR16  *CheckTrace,
  IN CONST CHAR16  *WriteTrace,
  IN CONST CHAR16  *DoneTrace
  )
{
  UINT32  BlockSize;
  UINT32  Remainder;
  UINT32  Count;
  UINT32  Block;
  UINT32  Length;

  BlockSize = g_sFunctionalSwitch.EcBlockSize * 1024;
  // The product is 32 bits wide: 4194304 KiB wraps to 0 and 4194305 KiB to 1024, which only the
  // second test catches.
  if ((BlockSize == 0) || (g_sFunctionalSwitch.EcBlockSize > MAX_UINT32 / 1024)) {
    PrintError (u"Error: EC block size of %u KiB is not usable.\r\n", g_sFunctionalSwitch.EcBlockSize);
    TraceExit (WriteTrace);
    return FALSE;
  }
  Remainder = EcSize % BlockSize;
  // An image of 21000h bytes in blocks of 64 KiB gives two full blocks and a remainder of 1000h,
  // so Count is 3.
  Count     = EcSize / BlockSize + ((Remainder != 0) ? 1 : 0);
  // The block number travels in one byte.
  if (Count > EC_MAX_BLOCKS) {
    PrintError (u"Error: the EC image needs %u blocks of %u KiB; at most %u can be sent.\r\n",
                Count, g_sFunctionalSwitch.EcBlockSize, (UINT32)EC_MAX_BLOCKS);
    TraceExit (WriteTrace);
    return FALSE;
  }

  // Asked once for the whole image, before the first block goes out.
  if (!g_sFunctionalSwitch.EcIgnore21h) {
    if (SMI_EcIsSupport (EcSize) == -1) {
      PrintMessage (u"Get EC part information fail.");
      TraceExit (CheckTrace);
      return FALSE;
    }
  }

  // Length outlives the loop: the closing call of the old form uses it, and this value serves when
  // Count is 0.
  Length = BlockSize;
  for (Block = 0; Block < Count; Block++) {
    if (IsNewEcForm ()) {
      // Each block has the full size here, so a short tail is followed by whatever the EC buffer
      // holds after EcSize.
      if (!SMI_EcWrite ((UINT8)Block, BlockSize, (BOOLEAN)(Block == Count - 1))) {
        TraceExit (WriteTrace);
        return FALSE;
      }
    } else {
      Length = ((Block == Count - 1) && (Remainder != 0)) ? Remainder : BlockSize;
      // FALSE even for the final data block, because the old form ends with a call of its own
      // after the loop.
      if (!SMI_EcWrite ((UINT8)Block, Length, FALSE)) {
        TraceExit (WriteTrace);
        return FALSE;
      }
    }
  }
  if (!IsNewEcForm ()) {
    // The closing call: CH = EFh.
    if (!SMI_EcWrite ((UINT8)Count, Length, TRUE)) {
      TraceExit (WriteTrace);
      return FALSE;
    }
  }
  TraceExit (DoneTrace);
  return TRUE;
}

ZAPCI2_REPLACEABLE
BOOLEAN
EcForceFlashWithPercentage (
  VOID
  )
{
  TraceEnter (u"EcForceFlashWithPercentage");
  if (g_sFunctionalSwitch.UpdateEcWithPercentage) {
    if (!LoadEmbeddedEc (u"EcForceFlashWithPercentage (EC size too big. bigger then 2M.)")) {
      return FALSE;
    }
  }
  return EcInBlocks (u"EcForceFlashWithPercentage ()", u"EcForceFlashWithPercentage (EC write fail)",
                     u"EcForceFlashWithPercentage");
}

ZAPCI2_REPLACEABLE
BOOLEAN
FlashEc (
  VOID
  )
{
  TraceEnter (u"FlashEc");
  return EcInBlocks (u"FlashEc (EC size too big.)", u"FlashEc (EC write fail)", u"FlashEc");
}
