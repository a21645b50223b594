/** @file
  Hand-over of a signed image to the BIOS: the secure capsule flash (48h, the
  image described in place or sent piece by piece through the BIOS command
  buffer), the OEM secure flash (4Ch) and the factory-copy restore (49h),
  with the probes that tell whether the platform offers them.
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
#include "Zapci2Internal.h"

// Results of the 48h probe, read through the two getters below. The platform flag says that the
// BIOS knows the call; the method flag says that the mode that came back matched the configured
// one.
STATIC BOOLEAN  mSecureFlashPlatform    = FALSE;
STATIC BOOLEAN  mSecureFlashMethod      = FALSE;

VOID SetSecureFlashPlatform (IN BOOLEAN Value) { mSecureFlashPlatform = Value; }
VOID SetSecureFlashMethod (IN BOOLEAN Value) { mSecureFlashMethod = Value; }
ZAPCI2_REPLACEABLE BOOLEAN IsSecureFlashPlatform (VOID) { return mSecureFlashPlatform; }
// The OEM secure platform flag: Secure/OemSecureFlash.cpp.
BOOLEAN IsSecureFlashMethod (VOID) { return mSecureFlashMethod; }

// Puts the probe results back to FALSE and EcSize to 0. The platform checks have to run again
// before the getters can report support.
VOID
ResetZapci2State (
  VOID
  )
{
  mSecureFlashPlatform    = FALSE;
  mSecureFlashMethod      = FALSE;
  SetOemSecurePlatform (FALSE);
  EcSize                  = 0;
}

// ---------------------------------------------------------------------------
// Descriptor table
// ---------------------------------------------------------------------------

BOOLEAN
DescribeCapsuleImage (
  OUT CAPSULE_BLOCK_TABLE  *Table,
  IN  UINT64               Image,
  IN  UINT32               ImageSize
  )
{
  UINT32  Count;
  UINT32  Index;
  UINT32  Position;

  // Rounds up, so an image of two full pieces plus one byte needs three descriptors. The sum is
  // made in 64 bits because adding to an ImageSize near 4 GiB would wrap. An empty image gives
  // Count 0 and still returns TRUE.
  Count = (UINT32)(((UINT64)ImageSize + CAPSULE_PIECE_SIZE - 1) / CAPSULE_PIECE_SIZE);
  // Checked before the first write, so a refused image leaves the table as it was.
  if (Count > CAPSULE_TABLE_DESCRIPTORS) {
    return FALSE;
  }
  Table->Count    = Count;
  Table->Reserved = 0;
  for (Index = 0; Index < Count; Index++) {
    Position = Index * CAPSULE_PIECE_SIZE;
    Table->Descriptor[Index].Address = Image + Position;
    // Every piece is full except possibly the last, which takes the rest. In the example of two
    // pieces plus one byte, the third descriptor gets Length 1.
    Table->Descriptor[Index].Length  = ((ImageSize - Position) < CAPSULE_PIECE_SIZE) ? (ImageSize - Position)
                                                                                       : CAPSULE_PIECE_SIZE;
  }
  return TRUE;
}

STATIC
VOID
ReportImageTooLarge (
  IN UINT32  ImageSize
  )
{
  PrintError (u"Error: the image (%u bytes) is larger than the secure flash table can describe (%u bytes).\r\n",
              ImageSize, (UINT32)CAPSULE_TABLE_MAX_IMAGE);
}

// Fills the block that carries the mode to the BIOS. It goes out signed "#EXT";
// FuncSecureCapsuleFlash expects "#EXO" in its place before it believes the mode found there.
STATIC
VOID
WriteExtBlock (
  OUT CAPSULE_EXT_BLOCK  *Ext,
  IN  UINT8              Mode
  )
{
  BuildSignature (Ext->Signature, "#EXT", 4);
  Ext->Size = sizeof (CAPSULE_EXT_BLOCK);
  Ext->Mode = Mode;
}

// ---------------------------------------------------------------------------
// 48h
// ---------------------------------------------------------------------------

ZAPCI2_REPLACEABLE
BOOLEAN
FuncSecureCapsuleFlash (
  IN OUT SECURE_CAPSULE_REQUEST  *Request
  )
{
  // Describes the image where it lies and makes a single 48h call without retries. TRUE means only
  // that the call was made; the caller must still look at Request->Status. Request->Mode is
  // overwritten with the mode the BIOS gave back.
  EFI_PHYSICAL_ADDRESS  Pages;
  UINTN                 PageCount;
  EFI_STATUS            Status;
  CAPSULE_BLOCK_TABLE   *Table;
  CAPSULE_EXT_BLOCK     *Ext;
  UINT16                Answer;
  CHAR8                 Answered[4];

  TraceEnter (u"FuncSecureCapsuleFlash");
  Pages = 0;
  if (AllocatePagesBelow32M (3 * EFI_PAGE_SIZE, &Pages, &PageCount, &Status) == 0) {
    // A failed allocation can still leave an address in Pages, which then has to be freed here.
    if (Pages != 0) {
      FreePagesAndClear (&Pages, PageCount);
    }
    return FALSE;
  }
  Table = (CAPSULE_BLOCK_TABLE *)PhysicalToPointer (Pages);
  // The table and the extension block share one allocation. It lies below 32 MiB, so the casts to
  // UINT32 in the call lose no address bits.
  Ext   = (CAPSULE_EXT_BLOCK *)((UINT8 *)Table + CAPSULE_EXT_OFFSET);
  WriteExtBlock (Ext, Request->Mode);

  ZeroMem (Table, CAPSULE_TABLE_SIZE);
  // In other modes the table stays zeroed, with a Count of 0, and the image is not described to
  // the BIOS; just its size is passed.
  if (Request->Mode == 0) {
    // The table is never written past its end: larger images are refused.
    if (!DescribeCapsuleImage (Table, Request->Image, Request->ImageSize)) {
      ReportImageTooLarge (Request->ImageSize);
      FreePagesAndClear (&Pages, PageCount);
      TraceExit (u"FuncSecureCapsuleFlash (Image too large)");
      return FALSE;
    }
  }

  Answer = AsmSecureCapsuleFlash ((UINT32)Pages, Request->ImageSize, (UINT32)Pages + CAPSULE_EXT_OFFSET);

  // Mode is cleared first, so a nonzero mode can come back only from a block signed "#EXO".
  // IsSecurePlatformCheck relies on this.
  Request->Mode = 0;
  BuildSignature (Answered, "#EXO", 4);
  if (CompareMem (Ext->Signature, Answered, 4) == 0) {
    Request->Mode = Ext->Mode;
  }
  // The low byte is the call status and the high byte the BIOS's own answer: 0x1203 gives Status 3
  // and BiosAnswer 0x12.
  Request->Status     = (UINT8)(Answer & 0xFF);
  Request->BiosAnswer = (UINT8)(Answer >> 8);

  // Ext lies in these pages, so its mode and signature have to be read before this point.
  FreePagesAndClear (&Pages, PageCount);
  TraceExit (u"FuncSecureCapsuleFlash");
  return TRUE;
}

// Sends the image through a buffer of its own, one piece per 48h call. Unlike
// FuncSecureCapsuleFlash it returns TRUE only if the last call succeeded, and it does not write
// Request->Mode.
ZAPCI2_REPLACEABLE
BOOLEAN
FuncSecureCapsuleFlashFor83h (
  IN OUT SECURE_CAPSULE_REQUEST  *Request
  )
{
  SMI_BUFFER            Buffer;
  EFI_PHYSICAL_ADDRESS  Address;
  UINT32                Base;
  UINT8                 *Area;
  CAPSULE_BLOCK_TABLE   *Table;
  CAPSULE_EXT_BLOCK     *Ext;
  UINT32                Position;
  UINT32                Length;
  UINT16                Answer;
  CONST UINT8           *Image;

  TraceEnter (u"FuncSecureCapsuleFlashFor83h");
  // Upper limit for AllocateMaxAddress: the call takes 32-bit addresses, so the whole area has to
  // lie below 4 GiB.
  Address = 0xFFFFFFFFULL;
  if (EFI_ERROR (AllocateSmiBuffer (AllocateMaxAddress, CAPSULE_83H_PAGES, &Address, &Buffer))) {
    TraceExit (u"FuncSecureCapsuleFlashFor83h (AllocateSmiBuffer fail)");
    return FALSE;
  }
  Base  = (UINT32)Address;
  Area  = (UINT8 *)PhysicalToPointer (Address);
  Table = (CAPSULE_BLOCK_TABLE *)(Area + CAPSULE_83H_TABLE_OFFSET);
  Ext   = (CAPSULE_EXT_BLOCK *)(Area + CAPSULE_83H_EXT_OFFSET);
  WriteExtBlock (Ext, Request->Mode);

  // An empty image in mode 0 makes no call at all. The preset status then remains and the function
  // returns FALSE.
  Request->Status = ZAPCI_STATUS_NOT_CALLED;
  if (Request->Mode == 0) {
    Image        = (Request->ImageSize != 0) ? (CONST UINT8 *)PhysicalToPointer (Request->Image) : NULL;
    Table->Count = 1;
    for (Position = 0; Position < Request->ImageSize; Position += CAPSULE_PIECE_SIZE) {
      Length = Request->ImageSize - Position;
      if (Length > CAPSULE_PIECE_SIZE) {
        Length = CAPSULE_PIECE_SIZE;
      }
      // Descriptor 0 points at the start of the area for each piece, so the copy must be complete
      // before the call. The descriptor carries the length of the piece, while the call itself is
      // given the size of the whole image.
      CopyMem (Area, Image + Position, Length);
      Table->Descriptor[0].Length  = Length;
      Table->Descriptor[0].Address = Base;
      Answer = AsmSecureCapsuleFlash (Base + CAPSULE_83H_TABLE_OFFSET, Request->ImageSize, Base + CAPSULE_83H_EXT_OFFSET);
      Request->Status     = (UINT8)(Answer & 0xFF);
      Request->BiosAnswer = (UINT8)(Answer >> 8);
      // The first refused piece ends the transfer. Its status and answer stay in Request, and the
      // remaining pieces are not sent.
      if (Request->Status != ZAPCI_SUCCESS) {
        break;
      }
    }
  } else {
    // Other modes send no image data: one call is made with an empty table, and the mode in the
    // extension block tells the BIOS what is wanted.
    Table->Count = 0;
    Answer = AsmSecureCapsuleFlash (Base + CAPSULE_83H_TABLE_OFFSET, Request->ImageSize, Base + CAPSULE_83H_EXT_OFFSET);
    Request->Status     = (UINT8)(Answer & 0xFF);
    Request->BiosAnswer = (UINT8)(Answer >> 8);
  }

  ReleaseSmiBuffer (&Buffer);
  if (Request->Status != ZAPCI_SUCCESS) {
    TraceExit (u"FuncSecureCapsuleFlashFor83h ( byResult != ZAPCI_SUCCESS )");
    return FALSE;
  }
  TraceExit (u"FuncSecureCapsuleFlashFor83h");
  return TRUE;
}

ZAPCI2_REPLACEABLE
BOOLEAN
IsSecurePlatformCheck (
  VOID
  )
{
  SECURE_CAPSULE_REQUEST  Request;

  TraceEnter (u"IsSecurePlatformCheck");
  // An empty image: no descriptor is built, so no image address is handed over.
  ZeroMem (&Request, sizeof (Request));
  Request.ImageSize = 0;
  Request.Image     = 0;
  Request.Mode      = g_sFunctionalSwitch.EspSecureUpdate;
  if (!FuncSecureCapsuleFlash (&Request)) {
    TraceExit (u"IsSecurePlatformCheck (CallDriver SMI_OEM_CAPSULE_FLASH fail)");
    return FALSE;
  }
  // Only this status counts as a missing 48h. Any other one, even an error about the empty image,
  // shows that the BIOS knows the call.
  if (Request.Status == ZAPCI_FUN_NOT_SUPPORTED) {
    TraceExit (u"IsSecurePlatformCheck (BIOS not support 48h)");
    return FALSE;
  }
  SetSecureFlashPlatform (TRUE);
  // With EspSecureUpdate at 1 this needs an "#EXO" block that carries mode 1. With 0 it also holds
  // when the BIOS left the block alone, because FuncSecureCapsuleFlash returns 0 then.
  if (Request.Mode == g_sFunctionalSwitch.EspSecureUpdate) {
    SetSecureFlashMethod (TRUE);
  }
  TraceExit (u"IsSecurePlatformCheck");
  return TRUE;
}

// Picks the route for a signed image and reduces the outcome to TRUE or FALSE. The BIOS command
// buffer, if available, means piecewise transfer; otherwise the image is described in place.
ZAPCI2_REPLACEABLE
BOOLEAN
SMI_SecureCapsuleFlash (
  IN  VOID    *Image,
  IN  UINT32  ImageSize,
  OUT UINT8   *BiosAnswer
  )
{
  SECURE_CAPSULE_REQUEST  Request;
  UINT8                   Mode;
  BOOLEAN                 Called;

  TraceEnter (u"SMI_SecureCapsuleFlash");
  Mode = g_sFunctionalSwitch.EspSecureUpdate;
  if (Mode == 1) {
    // In mode 1 the ESP step has to succeed before the BIOS is called. If it fails, no 48h is made
    // and *BiosAnswer is not written.
    if (!SecureUpdateViaEsp (Image, ImageSize)) {
      return FALSE;
    }
  }
  ZeroMem (&Request, sizeof (Request));
  Request.ImageSize = ImageSize;
  Request.Image     = PointerToPhysical (Image);
  Request.Mode      = Mode;
  if (IsBiosCommandBufferAvailable ()) {
    Called = FuncSecureCapsuleFlashFor83h (&Request);
  } else {
    Called = FuncSecureCapsuleFlash (&Request);
  }
  // Passed on before the failure tests so that the caller can report the BIOS's reason. It is 0 if
  // no call was made, as Request was zeroed.
  if (BiosAnswer != NULL) {
    *BiosAnswer = Request.BiosAnswer;
  }
  if (!Called) {
    TraceExit (u"SMI_SecureCapsuleFlash (CallDriver SMI_OEM_CAPSULE_FLASH fail)");
    return FALSE;
  }
  // Needed for the in-place route, which returns TRUE whatever the status is. The piecewise route
  // has already tested it.
  if (Request.Status != ZAPCI_SUCCESS) {
    TraceExit (u"SMI_SecureCapsuleFlash (byBiosReturn != ZAPCI_SUCCESS)");
    return FALSE;
  }
  SetIniOverrideVariable ();
  TraceExit (u"SMI_SecureCapsuleFlash");
  return TRUE;
}

// ---------------------------------------------------------------------------
// 49h
// ---------------------------------------------------------------------------

ZAPCI2_REPLACEABLE
BOOLEAN
SMI_FactoryCopyRestore (
  VOID
  )
{
  SMI_BUFFER          Buffer;
  UINT32              Address;
  FACTORY_COPY_BLOCK  *Block;
  UINT8               Status;
  UINTN               Attempt;
  UINT16              Result;

  TraceEnter (u"SMI_FactoryCopyRestore");
  if (!ZapciAllocate (ZAPCI_PAGE_SIZE, &Buffer, &Address)) {
    TraceExit (u"SMI_FactoryCopyRestore (Allocate memory fail)");
    return FALSE;
  }
  Block = (FACTORY_COPY_BLOCK *)ZapciPointer (Address, sizeof (FACTORY_COPY_BLOCK));
  ZeroMem (Block, sizeof (*Block));
  BuildSignature (Block->Signature, "#RDI", 4);
  Block->Size    = sizeof (FACTORY_COPY_BLOCK);
  Block->Type    = 4;
  Block->SubType = 0xFE;

  Status = ZAPCI_STATUS_NOT_CALLED;
  for (Attempt = 0; Attempt < g_sFunctionalSwitch.SMIErrorRetryCount; Attempt++) {
    if (Attempt != 0) {
      ZapciRetryWait ();
    }
    Status = AsmFactoryCopyRestore (Address);
    if (Status == ZAPCI_SUCCESS) {
      break;
    }
  }
  // Block lies in the buffer, so the result has to be taken before the release.
  Result = Block->Result;
  ReleaseSmiBuffer (&Buffer);
  if (Status != ZAPCI_SUCCESS) {
    TraceExit (u"SMI_FactoryCopyRestore (byBiosReturn != ZAPCI_SUCCESS)");
    return FALSE;
  }
  // A successful call is not enough: a Result of 0x8000 still means that the BIOS did not
  // recognize the requested type. The block was zeroed, so an untouched Result passes.
  if ((Result & BIT15) != 0) {
    TraceExit (u"SMI_FactoryCopyRestore (BIOS cannot recognize the new type)");
    return FALSE;
  }
  TraceExit (u"SMI_FactoryCopyRestore");
  return TRUE;
}

// ---------------------------------------------------------------------------
// 4Ch
// ---------------------------------------------------------------------------

/// One 4Ch call over a table area below 32 MiB. Probe: one descriptor
/// {ImageSize, 0}, RDI = 1 and no denial flag.
STATIC
BOOLEAN
OemSecureFlashCall (
  IN OUT OEM_SECURE_REQUEST  *Request,
  IN     UINT32              Param,
  IN     BOOLEAN             Probe,
  IN     CONST CHAR16        *Name
  )
{
  EFI_PHYSICAL_ADDRESS  Pages;
  UINTN                 PageCount;
  EFI_STATUS            Status;
  CAPSULE_BLOCK_TABLE   *Table;
  UINT32                Answer;
  UINT8                 Ah;

  TraceEnter (Name);
  Pages = 0;
  if (AllocatePagesBelow32M (CAPSULE_TABLE_SIZE, &Pages, &PageCount, &Status) == 0) {
    if (Pages != 0) {
      FreePagesAndClear (&Pages, PageCount);
    }
    return FALSE;
  }
  Table = (CAPSULE_BLOCK_TABLE *)PhysicalToPointer (Pages);
  ZeroMem (Table, CAPSULE_TABLE_SIZE);
  // The descriptor is written by hand because DescribeCapsuleImage would give a Count of 0 for an
  // empty image, while the probe hands over exactly one entry.
  if (Probe) {
    Table->Count                 = 1;
    Table->Descriptor[0].Length  = Request->ImageSize;
    Table->Descriptor[0].Address = 0;
  } else if (!DescribeCapsuleImage (Table, Request->Image, Request->ImageSize)) {
    ReportImageTooLarge (Request->ImageSize);
    FreePagesAndClear (&Pages, PageCount);
    TraceExit (u"FuncOemSecureFlash (Image too large)");
    return FALSE;
  }

  Answer = AsmOemSecureFlash ((UINT32)Pages, Request->ImageSize, Param);
  // Splits the packed answer. For 0x00120500 the Status is 0, Ah is 5, so Flag0 and Flag2 are 1
  // and Flag1 is 0, and BiosValue is 0x12.
  Ah     = (UINT8)(Answer >> 8);
  Request->Status    = (UINT8)(Answer & 0xFF);
  Request->BiosValue = (UINT8)(Answer >> 16);
  Request->Flag0     = (UINT8)(Ah & BIT0);
  Request->Flag1     = (UINT8)((Ah >> 1) & 1);
  Request->Flag2     = (UINT8)((Ah >> 2) & 1);
  // A denial is turned into success plus the Denied flag, so callers must check that flag before
  // they take ZAPCI_SUCCESS as a completed flash. A probe keeps the raw status.
  if (!Probe && (Request->Status == OEM_SECURE_DENIED_STATUS)) {
    Request->Denied = 1;
    Request->Status = ZAPCI_SUCCESS;
  }

  FreePagesAndClear (&Pages, PageCount);
  TraceExit (Name);
  return TRUE;
}

ZAPCI2_REPLACEABLE
BOOLEAN
FuncOemSecureFlash (
  IN OUT OEM_SECURE_REQUEST  *Request,
  IN     UINT8               Phase
  )
{
  return OemSecureFlashCall (Request, Phase, FALSE, u"FuncOemSecureFlash");
}

ZAPCI2_REPLACEABLE
BOOLEAN
FuncOemSecureFlashNoErrorOutput (
  IN OUT OEM_SECURE_REQUEST  *Request
  )
{
  return OemSecureFlashCall (Request, 1, TRUE, u"FuncOemSecureFlashNoErrorOutput");
}

// Probes 4Ch with an empty image and records support through SetOemSecurePlatform. As with 48h, a
// status other than ZAPCI_FUN_NOT_SUPPORTED counts as support; only a failed allocation or that
// status gives FALSE.
ZAPCI2_REPLACEABLE
BOOLEAN
IsOemSecurePlatformCheck (
  VOID
  )
{
  OEM_SECURE_REQUEST  Request;

  TraceEnter (u"IsOemSecurePlatformCheck");
  // An empty image: the probe's descriptor carries address 0.
  ZeroMem (&Request, sizeof (Request));
  Request.Image = 0;
  if (!FuncOemSecureFlashNoErrorOutput (&Request)) {
    TraceExit (u"IsOemSecurePlatformCheck (CallDriver OemSecureFlash fail)");
    return FALSE;
  }
  if (Request.Status == ZAPCI_FUN_NOT_SUPPORTED) {
    TraceExit (u"IsOemSecurePlatformCheck (BIOS not support 4Ch)");
    return FALSE;
  }
  SetOemSecurePlatform (TRUE);
  TraceExit (u"IsOemSecurePlatformCheck");
  return TRUE;
}

ZAPCI2_REPLACEABLE
BOOLEAN
SMI_OemSecureFlash (
  IN  VOID    *Image,
  IN  UINT32  ImageSize,
  IN  UINT8   Phase,
  OUT UINT8   Answer[5]
  )
{
  OEM_SECURE_REQUEST  Request;
  BOOLEAN             Called;

  TraceEnter (u"SMI_OemSecureFlash");
  ZeroMem (&Request, sizeof (Request));
  Request.ImageSize = ImageSize;
  Request.Image     = PointerToPhysical (Image);
  Called = FuncOemSecureFlash (&Request, Phase);
  // Answer must have room for five bytes. It is filled even on failure, with zeros if no call was
  // made. Answer[4] = 1 together with a return of TRUE means that the BIOS denied the request.
  if (Answer != NULL) {
    Answer[0] = Request.BiosValue;
    Answer[1] = Request.Flag0;
    Answer[2] = Request.Flag1;
    Answer[3] = Request.Flag2;
    Answer[4] = Request.Denied;
  }
  if (!Called) {
    TraceExit (u"SMI_OemSecureFlash (CallDriver OemSecureFlash fail)");
    return FALSE;
  }
  if (Request.Status != ZAPCI_SUCCESS) {
    TraceExit (u"SMI_OemSecureFlash (byBiosReturn != ZAPCI_SUCCESS)");
    return FALSE;
  }
  TraceExit (u"SMI_OemSecureFlash");
  return TRUE;
}
