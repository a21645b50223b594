/** @file
  Decisions on a new image left to the BIOS: skipping the model check (1Bh,
  fed page by page), a version condition (45h) and the BIOS's own check
  that pulls the slices of the image it wants (4Dh); and, on boards with
  several BIOS ROMs, reading and selecting the ROM to flash (54h).
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PhysicalAddressLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "EngineHelpers.h"
#include "EngineLog.h"
#include "ZapciCalls.h"
#include "ZapciInternal.h"
#include "ZapciCalls2.h"
#include "EngineSupport.h"
#include "Zapci2Internal.h"

// ---------------------------------------------------------------------------
// 1Bh
// ---------------------------------------------------------------------------

ZAPCI2_REPLACEABLE
BOOLEAN
SMI_SkipModelCheckVerify (
  IN UINT32             BiosSize,
  IN UINT32             EcImageSize,
  IN FLASH_BLOCK_ENTRY  *Blocks,
  IN CONST UINT8        *BiosImage,
  IN CONST UINT8        *EcImage
  )
{
  SMI_BUFFER  Buffer;
  UINT32      Address;
  UINT8       *Page;
  UINT32      EcPages;
  UINT32      BiosPages;
  UINT32      Index;
  UINT32      Target;
  UINT8       Status;
  UINTN       Attempt;

  TraceEnter (u"SMI_SkipModelCheckVerify");
  // These switches end it without asking the BIOS; FALSE means that the model check is not
  // skipped.
  if (g_sFunctionalSwitch.UpdateEcWithPercentage || g_sFunctionalSwitch.UpdateEc) {
    return FALSE;
  }
  EcPages = 0;
  // EC pages take part only when the EC is flashed along with the BIOS. Both divisions count whole
  // pages, so a tail shorter than a page is not sent.
  if (g_sFunctionalSwitch.UpdateEcWithBiosAndPercentage || g_sFunctionalSwitch.UpdateEcWithBios) {
    EcPages = EcImageSize / ZAPCI_PAGE_SIZE;
  }
  BiosPages = BiosSize / ZAPCI_PAGE_SIZE;
  // A NULL pointer is refused only where pages would be read through it; EcImage may be NULL while
  // EcPages is 0.
  if (((EcPages != 0) && (EcImage == NULL)) || ((BiosPages != 0) && ((BiosImage == NULL) || (Blocks == NULL)))) {
    return FALSE;
  }
  if (!ZapciAllocate (ZAPCI_PAGE_SIZE, &Buffer, &Address)) {
    return FALSE;
  }
  Page = ZapciPointer (Address, ZAPCI_PAGE_SIZE);

  // EC pages go first, then BIOS pages, all through the same buffer. With 2 EC pages and 3 BIOS
  // pages, indexes 0 and 1 are EC pages and 2 to 4 are BIOS pages 0 to 2.
  for (Index = 0; Index < EcPages + BiosPages; Index++) {
    if (Index < EcPages) {
      CopyMem (Page, EcImage + (UINTN)Index * ZAPCI_PAGE_SIZE, ZAPCI_PAGE_SIZE);
      // An EC page is named by its offset in the EC image, a BIOS page by the address in its block
      // entry. Blocks therefore needs one entry for each whole BIOS page, in image order.
      Target = Index * ZAPCI_PAGE_SIZE;
    } else {
      CopyMem (Page, BiosImage + (UINTN)(Index - EcPages) * ZAPCI_PAGE_SIZE, ZAPCI_PAGE_SIZE);
      Target = Blocks[Index - EcPages].Address;
    }
    Status = ZAPCI_STATUS_NOT_CALLED;
    for (Attempt = 0; Attempt < g_sFunctionalSwitch.SMIErrorRetryCount; Attempt++) {
      if (Attempt != 0) {
        ZapciRetryWait ();
      }
      Status = AsmSkipModelCheckVerify (ZAPCI_PAGE_SIZE, Address, Target);
      if (Status == ZAPCI_SUCCESS) {
        break;
      }
    }
    // The BIOS may decide before it has seen all pages. A BIOS without the function also yields
    // TRUE.
    if ((Status == ZAPCI_SUCCESS) || (Status == ZAPCI_FUN_NOT_SUPPORTED)) {
      ReleaseSmiBuffer (&Buffer);
      return TRUE;
    }
    if (Status != ZAPCI_NEED_MORE_DATA) {
      ReleaseSmiBuffer (&Buffer);
      return FALSE;
    }
  }
  // All pages are sent and the BIOS still has not accepted the image, which counts as a refusal;
  // so does a call with no whole page to send.
  ReleaseSmiBuffer (&Buffer);
  return FALSE;
}

// ---------------------------------------------------------------------------
// 45h
// ---------------------------------------------------------------------------

STATIC
VOID
DumpCondPage (
  IN CONST CHAR16  *Banner,
  IN CONST UINT8   *Page
  )
{
  LevelPrint (4, u"\n====== %s ======\n", Banner);
  DumpHexBuffer (Page, 8);
  LevelPrint (4, u"====== %s ======\n\n", Banner);
}

// The return value tells only whether the exchange worked; the verdict is in Result. Result keeps
// its old value on failure and also on a BIOS without the function, which returns TRUE, so the
// caller must set it beforehand.
ZAPCI2_REPLACEABLE
BOOLEAN
SMI_CheckCondData (
  IN  UINT8        Condition,
  IN  UINT8        Format,
  IN  UINT16       DataSize,
  IN  CONST CHAR8  *Data,
  OUT UINT8        *Result
  )
{
  SMI_BUFFER  Buffer;
  UINT32      Address;
  UINT8       *Page;
  UINT32      StructureSize;
  UINT8       Status;
  UINTN       Attempt;
  CHAR8       Signature[8];

  TraceEnter (u"SMI_CheckCondData");
  // The record and its data share the buffer: it is as large as both.
  if (!ZapciAllocate ((UINTN)DataSize + CHECK_COND_HEADER_SIZE, &Buffer, &Address)) {
    TraceExit (u"SMI_CheckCondData (Allocate memory fail)");
    return FALSE;
  }
  // The buffer is already held when the arguments are checked, so each refusal has to release it.
  if (Format > CHECK_COND_MAX_FORMAT) {
    ReleaseSmiBuffer (&Buffer);
    TraceExit (u"SMI_CheckCondData (unsupport data format)");
    return FALSE;
  }
  // NULL is accepted together with a size of 0; the record then consists of the header alone.
  if ((Data == NULL) && (DataSize != 0)) {
    ReleaseSmiBuffer (&Buffer);
    TraceExit (u"SMI_CheckCondData (Invalid parameter)");
    return FALSE;
  }
  Page = ZapciPointer (Address, (UINTN)DataSize + CHECK_COND_HEADER_SIZE);
  BuildSignature ((CHAR8 *)Page, CHECK_COND_INPUT_SIGNATURE, 8);
  // The size counts header and data: 4 bytes of data give 20. The sum is 32 bits wide, so the
  // largest DataSize, FFFFh, gives 1000Fh without wrapping. Condition, format and data size fill
  // offsets 12 to 15, and the data starts at 16.
  StructureSize = (UINT32)DataSize + CHECK_COND_HEADER_SIZE;
  CopyMem (Page + 8, &StructureSize, sizeof (StructureSize));
  Page[12] = Condition;
  Page[13] = Format;
  CopyMem (Page + 14, &DataSize, sizeof (DataSize));
  if (DataSize != 0) {
    CopyMem (Page + CHECK_COND_HEADER_SIZE, Data, DataSize);
  }
  DumpCondPage (u"45h input", Page);

  Status = ZAPCI_STATUS_NOT_CALLED;
  for (Attempt = 0; Attempt < g_sFunctionalSwitch.SMIErrorRetryCount; Attempt++) {
    if (Attempt != 0) {
      ZapciRetryWait ();
    }
    // The BIOS answers in the same page, over the input record.
    Status = AsmCheckCondData (Address);
    if (Status == ZAPCI_SUCCESS) {
      break;
    }
  }
  if (Status == ZAPCI_FUN_NOT_SUPPORTED) {
    // A BIOS without the function gives no verdict; Result stays as it was.
    ReleaseSmiBuffer (&Buffer);
    TraceExit (u"SMI_CheckCondData");
    return TRUE;
  }
  if (Status != ZAPCI_SUCCESS) {
    // A failed call is a failure, not a verdict.
    ReleaseSmiBuffer (&Buffer);
    PrintError (u"Error: ZAPCI 45h failed (status %02X).\r\n", (UINT32)Status);
    TraceExit (u"SMI_CheckCondData (ZAPCI 45h failed)");
    return FALSE;
  }
  DumpCondPage (u"45h output", Page);

  BuildSignature (Signature, CHECK_COND_OUTPUT_SIGNATURE, 8);
  // Input and output signatures differ in their last letter only, so a page the BIOS left
  // unchanged fails here instead of passing off the condition byte as a verdict.
  if (CompareMem (Page, Signature, 8) != 0) {
    ReleaseSmiBuffer (&Buffer);
    TraceExit (u"SMI_CheckCondData (Signature not match)");
    return FALSE;
  }
  CopyMem (&StructureSize, Page + 8, sizeof (StructureSize));
  // The verdict is the byte at offset 12, so an answer shorter than 13 bytes does not contain it.
  if (StructureSize < CHECK_COND_MIN_OUTPUT_SIZE) {
    ReleaseSmiBuffer (&Buffer);
    TraceExit (u"SMI_CheckCondData (Structure size error)");
    return FALSE;
  }
  if (Result != NULL) {
    *Result = Page[12];
  }
  ReleaseSmiBuffer (&Buffer);
  TraceExit (u"SMI_CheckCondData");
  return TRUE;
}

// ---------------------------------------------------------------------------
// 4Dh
// ---------------------------------------------------------------------------

BOOLEAN
IsRomAddress (
  IN UINT32  Address
  )
{
  UINT64  Base;

  if (RomSize == 0) {
    return FALSE;
  }
  // The ROM is taken to end at 4 GiB: with a RomSize of 16 MiB it starts at FF000000h. The
  // arithmetic is 64 bits wide because 4 GiB does not fit in 32.
  Base = SIZE_4GB - (UINT64)RomSize;
  return (BOOLEAN)((UINT64)Address >= Base);
}

BOOLEAN
RomAddressToOffset (
  IN  UINT32  Address,
  OUT UINT32  *Offset
  )
{
  // Offset stays untouched for an address outside the ROM. With a 16 MiB ROM, address FF010000h
  // becomes offset 10000h.
  if (!IsRomAddress (Address)) {
    return FALSE;
  }
  *Offset = (UINT32)((UINT64)Address - (SIZE_4GB - (UINT64)RomSize));
  return TRUE;
}

// Makes one exchange of the 4Dh check. SliceSize goes in as the size of the slice being sent and
// comes back as the size the BIOS wants next. SliceAddress is output only: EDI carries the address
// of the SMI buffer in and the wanted ROM address out. Where no call is made, all three values
// stay as they were.
ZAPCI2_REPLACEABLE
UINT8
AsmPassingImageSpecificCheck (
  IN     VOID    *Slice,
  IN OUT UINT32  *SliceSize,
  IN OUT UINT32  *SliceAddress,
  IN OUT UINT32  *Permission
  )
{
  SMI_BUFFER       Buffer;
  UINT32           Address;
  ZAPCI_REGISTERS  Regs;

  TraceEnter (u"AsmPassingImageSpecificCheck");
  Address = 0;
  // Marks that no buffer is held, so an exchange without a slice skips the release at the end.
  Buffer.Kind = SMI_BUFFER_KIND_NONE;
  // The staging buffer holds at most one 64 KiB slice.
  if (*SliceSize > SPECIFIC_CHECK_MAX_SLICE) {
    TraceExit (u"AsmPassingImageSpecificCheck (Slice too large)");
    return ZAPCI_STATUS_NOT_CALLED;
  }
  if (*SliceSize != 0) {
    if (!ZapciAllocate (*SliceSize, &Buffer, &Address)) {
      TraceExit (u"AsmPassingImageSpecificCheck (Allocate memory fail)");
      return ZAPCI_STATUS_NOT_CALLED;
    }
    CopyMem (ZapciPointer (Address, *SliceSize), Slice, *SliceSize);
  }
  // The function number goes in AH and the SMI value in AL: function 4Dh with an SMI value of EFh
  // gives 4DEFh.
  Regs.Eax = ((UINT32)ZAPCI_FN_IMAGE_SPECIFIC_CHECK << 8) | GetZapciSmiValue ();
  Regs.Ebx = ZAPCI_CALLER_SIGNATURE;
  Regs.Ecx = *SliceSize;
  Regs.Edx = 0;
  Regs.Esi = 0;
  // The first exchange carries no slice: EDI is 0 then.
  Regs.Edi = Address;
  // The answer overwrites the registers sent, so the size and address of this slice are gone from
  // Regs afterwards.
  AsmZapciRegisterCall (&Regs, &Regs);
  *SliceSize    = Regs.Ecx;
  *SliceAddress = Regs.Edi;
  *Permission   = Regs.Esi;
  if (Buffer.Kind != SMI_BUFFER_KIND_NONE) {
    ReleaseSmiBuffer (&Buffer);
  }
  TraceExit (u"AsmPassingImageSpecificCheck");
  return (UINT8)(Regs.Eax & 0xFF);
}

ZAPCI2_REPLACEABLE
BOOLEAN
SMI_SpecificCheckByBios (
  IN CONST UINT8  *Image,
  IN UINT32       ImageSize,
  IN UINT32       PermissionMask
  )
{
  EFI_PHYSICAL_ADDRESS  Staging;
  UINTN                 StagingPages;
  EFI_STATUS            AllocStatus;
  UINT8                 *Slice;
  UINT32                SliceSize;
  UINT32                SliceAddress;
  UINT32                Permission;
  UINT32                Offset;
  UINT32                Length;
  UINT8                 Status;
  UINTN                 Attempt;
  UINT32                Exchange;
  UINT32                SentSize;

  TraceEnter (u"SMI_SpecificCheckByBios");
  // A size of 0 makes the first exchange carry no slice; it only lets the BIOS name the first one
  // it wants.
  SliceSize    = 0;
  SliceAddress = 0;
  Permission   = 0;
  Staging      = 0;
  // One staging area of the largest slice size serves all exchanges. Each return from the loop
  // below has to free it.
  if (AllocatePagesBelow32M (SPECIFIC_CHECK_MAX_SLICE, &Staging, &StagingPages, &AllocStatus) == 0) {
    TraceExit (u"SMI_SpecificCheckByBios (Allocate memory fail)");
    return FALSE;
  }
  Slice = (UINT8 *)PhysicalToPointer (Staging);

  // Each pass sends the slice the pass before it prepared. With a 16 MiB ROM, pass 0 sends nothing
  // and the BIOS asks for 2000h bytes at FF010000h; pass 1 then sends image bytes 10000h to
  // 11FFFh. The loop ends only through a return.
  for (Exchange = 0; ; Exchange++) {
    // A BIOS that keeps asking for slices is stopped after a bounded number.
    if (Exchange >= SPECIFIC_CHECK_MAX_EXCHANGES) {
      FreePagesAndClear (&Staging, StagingPages);
      PrintError (u"Error: the BIOS image check asked for more than %u slices.\r\n", (UINT32)SPECIFIC_CHECK_MAX_EXCHANGES);
      TraceExit (u"SMI_SpecificCheckByBios (Too many slices)");
      return FALSE;
    }
    // With a retry count of 0 this value reaches the default case and the check fails.
    Status   = ZAPCI_STATUS_NOT_CALLED;
    SentSize = SliceSize;
    for (Attempt = 0; Attempt < g_sFunctionalSwitch.SMIErrorRetryCount; Attempt++) {
      // A retry sends the same slice again, whatever the failed answer left
      // in the slice values.
      SliceSize = SentSize;
      Status = AsmPassingImageSpecificCheck (Slice, &SliceSize, &SliceAddress, &Permission);
      // A request for more data is a proper answer here, not an error, so it ends the tries and
      // leads to the next slice.
      if ((Status == ZAPCI_SUCCESS) || (Status == ZAPCI_FUN_NOT_SUPPORTED) || (Status == ZAPCI_NEED_MORE_DATA)) {
        break;
      }
      gBS->Stall (g_sFunctionalSwitch.SMIErrorRetryDelay);
    }

    switch (Status) {
      case ZAPCI_SUCCESS:
        FreePagesAndClear (&Staging, StagingPages);
        TraceExit (u"SMI_SpecificCheckByBios (ZAPCI_SUCCESS)");
        return TRUE;
      case ZAPCI_FUN_NOT_SUPPORTED:
        FreePagesAndClear (&Staging, StagingPages);
        TraceExit (u"SMI_SpecificCheckByBios (ZAPCI_FUN_NOT_SUPPORTED)");
        return TRUE;
      case DOVO_PERMISSION_DENY:
        FreePagesAndClear (&Staging, StagingPages);
        // A denial counts only when it touches a permission bit the caller asked about: Permission
        // 5 with mask 2 passes, with mask 4 it fails.
        if ((Permission & PermissionMask) != 0) {
          TraceExit (u"SMI_SpecificCheckByBios (DOVO_PERMISSION_DENY)");
          return FALSE;
        }
        TraceExit (u"SMI_SpecificCheckByBios (check feature success)");
        return TRUE;
      case ZAPCI_NEED_MORE_DATA:
        // The size comes from the BIOS and must fit the staging area before anything is copied;
        // exactly 64 KiB is still accepted.
        if (SliceSize > SPECIFIC_CHECK_MAX_SLICE) {
          FreePagesAndClear (&Staging, StagingPages);
          TraceExit (u"SMI_SpecificCheckByBios (SIZE > 64K)");
          return FALSE;
        }
        if (!RomAddressToOffset (SliceAddress, &Offset)) {
          FreePagesAndClear (&Staging, StagingPages);
          TraceExit (u"SMI_SpecificCheckByBios (Invalid Address)");
          return FALSE;
        }
        // The image can be smaller than the ROM, so a valid ROM address may still lie past its
        // end. Stopping here also keeps the subtraction below from wrapping.
        if (Offset >= ImageSize) {
          FreePagesAndClear (&Staging, StagingPages);
          TraceExit (u"SMI_SpecificCheckByBios (Offset >= ImageSize)");
          return FALSE;
        }
        // Only image bytes are read; a slice running past the image end is
        // sent with zeros in place of the missing bytes.
        Length = ImageSize - Offset;
        // For an image of 20000h bytes, a slice of 2000h at offset 1F000h gets 1000h image bytes
        // and 1000h zeros.
        if (Length > SliceSize) {
          Length = SliceSize;
        }
        // Clearing the whole area also removes the previous slice, which would otherwise show up
        // behind a short copy.
        ZeroMem (Slice, SPECIFIC_CHECK_MAX_SLICE);
        CopyMem (Slice, Image + Offset, Length);
        // Leaves the switch only; the next pass of the loop sends this slice.
        break;
      default:
        FreePagesAndClear (&Staging, StagingPages);
        TraceExit (u"SMI_SpecificCheckByBios (byResult = Others)");
        return FALSE;
    }
  }
}

// ---------------------------------------------------------------------------
// 54h
// ---------------------------------------------------------------------------

ZAPCI2_REPLACEABLE
UINT8
AsmV5NGetBiosRomIdx (
  OUT UINT32  *RomCount,
  OUT INT32   *CurrentRom
  )
{
  ZAPCI_REGISTERS  Regs;

  TraceEnter (u"AsmV5NGetBiosRomIdx");
  Regs.Eax = ((UINT32)ZAPCI_FN_BIOS_ROM_INDEX << 8) | GetZapciSmiValue ();
  Regs.Ebx = ZAPCI_CALLER_SIGNATURE;
  // Bit 7 of ECX is clear, which makes this the read form of 54h; AsmV5NSetBiosRomIdx sets it.
  Regs.Ecx = 0;
  Regs.Edx = 0;
  Regs.Esi = 0;
  Regs.Edi = 0;
  // The answer holds the ROM count in bits 4 to 6 of ECX and the current ROM in bits 0 to 2: 21h
  // means two ROMs with ROM 1 current. Both are taken whatever the status, so they mean something
  // only after the status has been checked.
  AsmZapciRegisterCall (&Regs, &Regs);
  *RomCount   = (Regs.Ecx >> 4) & 0x7;
  *CurrentRom = (INT32)(Regs.Ecx & 0x7);
  TraceExit (u"AsmV5NGetBiosRomIdx");
  return (UINT8)(Regs.Eax & 0xFF);
}

ZAPCI2_REPLACEABLE
UINT8
AsmV5NSetBiosRomIdx (
  IN UINT32  Index
  )
{
  ZAPCI_REGISTERS  Regs;

  TraceEnter (u"AsmV5NSetBiosRomIdx");
  Regs.Eax = ((UINT32)ZAPCI_FN_BIOS_ROM_INDEX << 8) | GetZapciSmiValue ();
  Regs.Ebx = ZAPCI_CALLER_SIGNATURE;
  // Bit 7 asks the BIOS to select the ROM in the low bits: index 1 is sent as 81h.
  Regs.Ecx = Index | BIT7;
  Regs.Edx = 0;
  Regs.Esi = 0;
  Regs.Edi = 0;
  AsmZapciRegisterCall (&Regs, &Regs);
  TraceExit (u"AsmV5NSetBiosRomIdx");
  return (UINT8)(Regs.Eax & 0xFF);
}

ZAPCI2_REPLACEABLE
BOOLEAN
SMI_V5NGetBiosRomIdx (
  OUT UINT32  *RomCount,
  OUT INT32   *CurrentRom
  )
{
  UINT8  Status;

  TraceEnter (u"SMI_V5NGetBiosRomIdx");
  // Called once, without the retry loop of the other checks. Both pointers are written and then
  // read for the message, so neither may be NULL.
  Status = AsmV5NGetBiosRomIdx (RomCount, CurrentRom);
  PrintDebug (u"\r\n SMI_V5NGetBiosRomIdx Ret=%r, NumOfROMs=%x, CurrROM=%x", (EFI_STATUS)Status, *RomCount,
              (UINT32)*CurrentRom);
  TraceExit (u"SMI_V5NGetBiosRomIdx");
  return (BOOLEAN)(Status == ZAPCI_SUCCESS);
}

ZAPCI2_REPLACEABLE
BOOLEAN
SMI_V5NSetBiosRomIdx (
  IN UINT32  Index
  )
{
  UINT8  Status;

  TraceEnter (u"SMI_V5NSetBiosRomIdx");
  // Also a single try; FALSE covers any status other than success, including a BIOS without the
  // function.
  Status = AsmV5NSetBiosRomIdx (Index);
  // No current ROM is known here: the select message shows the index asked for.
  PrintDebug (u"\r\n SMI_V5NSetBiosRomIdx Ret=%r, ROMIdx=%x, CurrROM=%x", (EFI_STATUS)Status, Index, Index);
  TraceExit (u"SMI_V5NSetBiosRomIdx");
  return (BOOLEAN)(Status == ZAPCI_SUCCESS);
}
