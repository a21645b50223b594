/** @file
  Support and platform queries: interface support, version, power state,
  vendor id and command filter (10h), platform information and control
  switches (11h, 46h), flash part and block layout (13h), anti-theft
  protection (1Ch) and the OEM/ODM command words (19h).
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "EngineHelpers.h"
#include "EngineInit.h"
#include "EngineLog.h"
#include "EnginePackage.h"
#include "ZapciCalls.h"
#include "ZapciInternal.h"

// Filled by SMI_IsSupport once the BIOS answer is parsed, but before its version and AT-p tests.
// It therefore holds fresh values even when the call ends with -3 for one of those two reasons.
POWER_STATUS       gPowerStatus;
FLASH_BLOCK_ENTRY  BlockTable[FLASH_BLOCK_TABLE_MAX];

// Changes only when SMI_GetFlashPartInfo succeeds or ResetZapciQueryState runs. A failed 13h query
// keeps the earlier count.
STATIC UINT32  mFlashBlockCount = 0;

UINT32
GetFlashBlockCount (
  VOID
  )
{
  return mFlashBlockCount;
}

// Leaves BlockTable as it is: after a reset the zero count, not the table content, tells that no
// blocks are known. The vendor id and ROM base set by the queries are not undone here.
VOID
ResetZapciQueryState (
  VOID
  )
{
  mFlashBlockCount = 0;
  ZeroMem (&gPowerStatus, sizeof (gPowerStatus));
}

// ---------------------------------------------------------------------------
// 10h
// ---------------------------------------------------------------------------

VOID
InputToolInformation (
  OUT UINT8  *Buffer
  )
{
  // The request is packed without gaps or string terminators: "#VER" in bytes 0-3, two value
  // bytes, "12i" in 6-8, "#ZAPCI" in 9-14, "203" in 15-17 and FFh in byte 18. The buffer must hold
  // at least 19 bytes, and changing the length of one piece moves those behind it.
  BuildSignature ((CHAR8 *)Buffer, "#VER", 4);
  Buffer[4] = 0x04;
  Buffer[5] = 0x00;
  CopyMem (Buffer + 6, "12i", 3);
  BuildSignature ((CHAR8 *)Buffer + 9, "#ZAPCI", 6);
  CopyMem (Buffer + 15, "203", 3);
  Buffer[18] = 0xFF;
}

// Offsets in the 10h answer, which comes back in the page that carried the request. The two 32-bit
// values start at 3 and 7 and so are unaligned, which is why they are read with CopyMem instead of
// through a pointer.
#define SUPPORT_AC_OFFSET        0
#define SUPPORT_BATLIFE_OFFSET   1
#define SUPPORT_BATBOUND_OFFSET  2
#define SUPPORT_VALUE1_OFFSET    3
#define SUPPORT_VALUE2_OFFSET    7
#define SUPPORT_VENDOR_OFFSET    11

///
/// Finds the command-filter block in the 10h page. Returns FALSE for a block
/// whose size leaves the page or is smaller than its head (Malformed set).
///
STATIC
BOOLEAN
FindCommandFilter (
  IN  CONST UINT8  *Page,
  OUT UINT32       *DataOffset,
  OUT UINT32       *DataSize,
  OUT BOOLEAN      *Malformed
  )
{
  CHAR8   Marker[8];
  UINT32  Offset;
  UINT32  Size;

  *Malformed = FALSE;
  BuildSignature (Marker, "#CMDFILT", sizeof (Marker));
  // A missing marker is a normal answer: Malformed stays FALSE, and SMI_IsSupport goes on without
  // a filter.
  if (!FindPattern (Page, ZAPCI_PAGE_SIZE, Marker, sizeof (Marker), &Offset)) {
    return FALSE;
  }
  // The whole head must lie inside the page before its size field at +8 may be read. This also
  // keeps the subtraction in the next size test from wrapping.
  if (Offset + ZAPCI_FILTER_HEAD_SIZE > ZAPCI_PAGE_SIZE) {
    *Malformed = TRUE;
    return FALSE;
  }
  CopyMem (&Size, Page + Offset + 8, sizeof (Size));
  // Size counts the head as well as the data, so a block of exactly ZAPCI_FILTER_HEAD_SIZE is
  // valid and yields zero data bytes. Comparing with the room left, instead of adding Size to
  // Offset, keeps a huge Size from wrapping past the test.
  if ((Size < ZAPCI_FILTER_HEAD_SIZE) || (Size > ZAPCI_PAGE_SIZE - Offset)) {
    *Malformed = TRUE;
    return FALSE;
  }
  *DataOffset = Offset + ZAPCI_FILTER_HEAD_SIZE;
  *DataSize   = Size - ZAPCI_FILTER_HEAD_SIZE;
  return TRUE;
}

// Returns 1 on success and -3 for every failure. The filter copy in Info->FilterData is pool
// memory that passes to the caller. It is not freed here, not even when the later version or AT-p
// test fails, so the caller must look at FilterData after a -3 too.
ZAPCI_REPLACEABLE
INT32
SMI_IsSupport (
  IN OUT ZAPCI_SUPPORT_INFO  *Info
  )
{
  SMI_BUFFER  Buffer;
  UINT32      Address;
  UINT8       *Page;
  UINT32      Answer;
  UINTN       Attempt;
  UINT32      FilterOffset;
  UINT32      FilterSize;
  BOOLEAN     Malformed;
  VOID        *Copy;

  TraceEnter (u"SMI_IsSupport");
  Info->Status     = ZAPCI_STATUS_NOT_CALLED;
  Info->FilterSize = 0;
  Info->FilterData = 0;

  if (!ZapciAllocate (ZAPCI_PAGE_SIZE, &Buffer, &Address)) {
    PrintError (u"SMI_IsSupport (Allocate memory fail)\n");
    TraceExit (u"SMI_IsSupport (Allocate memory fail)");
    return -3;
  }
  Page = ZapciPointer (Address, ZAPCI_PAGE_SIZE);
  InputToolInformation (Page);

  // Preset for a retry count of 0: the loop then makes no call, and the status test below takes
  // the failure path.
  Answer = ((UINT32)ZAPCI_STATUS_NOT_CALLED) << 16;
  // SMIErrorRetryCount is the total number of calls, not the number of extra ones. A count of 3
  // gives at most three calls with two waits between them.
  for (Attempt = 0; Attempt < g_sFunctionalSwitch.SMIErrorRetryCount; Attempt++) {
    if (Attempt != 0) {
      ZapciRetryWait ();
    }
    Answer       = AsmIsSupport (Address);
    // The answer packs four bytes: Ah in bits 24-31, status in 16-23, major version in 8-15 and
    // minor version in 0-7. For example, 00001804h reads as status 00h and version 18h.04h.
    Info->Status = (UINT8)(Answer >> 16);
    if (Info->Status == ZAPCI_SUCCESS) {
      break;
    }
  }
  Info->Ah           = (UINT8)(Answer >> 24);
  Info->MajorVersion = (UINT8)(Answer >> 8);
  Info->MinorVersion = (UINT8)Answer;

  if (Info->Status != ZAPCI_SUCCESS) {
    ReleaseSmiBuffer (&Buffer);
    PrintError (u"SMI_IsSupport (BIOS return not suppport) Status = %x\n", Answer);
    TraceExit (u"SMI_IsSupport (BIOS return not suppport)");
    return -3;
  }

  if (FindCommandFilter (Page, &FilterOffset, &FilterSize, &Malformed)) {
    // An empty filter still gets a one-byte allocation, so FilterData is nonzero with FilterSize
    // 0. That keeps "filter present but empty" apart from "no filter", where both are 0.
    Copy = AllocateCopyPool (FilterSize == 0 ? 1 : FilterSize, Page + FilterOffset);
    if (Copy == NULL) {
      ReleaseSmiBuffer (&Buffer);
      PrintError (u"SMI_IsSupport (Allocate memory fail)\n");
      TraceExit (u"SMI_IsSupport (Allocate memory fail)");
      return -3;
    }
    Info->FilterSize = FilterSize;
    Info->FilterData = (UINT64)(UINTN)Copy;
  } else if (Malformed) {
    ReleaseSmiBuffer (&Buffer);
    PrintError (u"SMI_IsSupport (Command filter block size is outside the answer)\n");
    TraceExit (u"SMI_IsSupport (Command filter malformed)");
    return -3;
  }

  Info->AC       = Page[SUPPORT_AC_OFFSET];
  Info->BatLife  = Page[SUPPORT_BATLIFE_OFFSET];
  Info->BatBound = Page[SUPPORT_BATBOUND_OFFSET];
  CopyMem (&Info->Value1, Page + SUPPORT_VALUE1_OFFSET, sizeof (UINT32));
  CopyMem (&Info->Value2, Page + SUPPORT_VALUE2_OFFSET, sizeof (UINT32));
  CopyMem (&Info->VendorId, Page + SUPPORT_VENDOR_OFFSET, sizeof (UINT16));
  // The last read from Page is done, so the buffer can go. Anything further needed from the answer
  // has to be copied above this line.
  ReleaseSmiBuffer (&Buffer);

  SetVendorId (Info->VendorId);
  g_sFunctionalSwitch.VendorID     = Info->VendorId;
  // Major and minor are joined into one word: 18h and 04h become 1804h.
  g_sFunctionalSwitch.ZAPCIVersion = (UINT16)(((UINT16)Info->MajorVersion << 8) | Info->MinorVersion);

  gPowerStatus.AC       = Info->AC;
  gPowerStatus.BatLife  = Info->BatLife;
  gPowerStatus.BatBound = Info->BatBound;
  // DC is derived, not reported by the BIOS: a battery level of 1 to 100 gives 1, while 0 or a
  // value above 100, such as FFh, gives 0.
  gPowerStatus.DC       = (UINT8)(((Info->BatLife > 0) && (Info->BatLife <= 100)) ? 1 : 0);
  LevelPrint (4, u"10h AC:%d, DC:%d, BatLife:%d, BatBound:%d\n",
    (UINT32)gPowerStatus.AC, (UINT32)gPowerStatus.DC, (UINT32)gPowerStatus.BatLife, (UINT32)gPowerStatus.BatBound);

  //
  // Each byte of the version is tested by itself.
  //
  if ((Info->MajorVersion <= 0x15) && (Info->MinorVersion < 0x04)) {
    PrintError (u"SMI_IsSupport (BIOS ZAPCI version too old)\n");
    TraceExit (u"SMI_IsSupport (BIOS ZAPCI version too old)");
    return -3;
  }

  // The AT-p query is made only for versions above 18h.04h: 18h.05h and 19h.00h ask, 18h.04h does
  // not. A refusal there makes the whole support query fail.
  if ((Info->MajorVersion > 0x18) || ((Info->MajorVersion == 0x18) && (Info->MinorVersion > 0x04))) {
    if (!SMI_IsATpSupport ()) {
      PrintError (u"SMI_IsSupport (AT-p check fail)\n");
      TraceExit (u"SMI_IsSupport (AT-p check fail)");
      return -3;
    }
  }

  TraceExit (u"SMI_IsSupport");
  return 1;
}

// ---------------------------------------------------------------------------
// 11h
// ---------------------------------------------------------------------------

#define INFO_MODEL_BYTES        64
// ModelName is cleared over this fixed length, so the field must hold at least 256 bytes. Only 64
// bytes are copied in afterwards, and the zeros behind them terminate a name that fills all 64.
#define INFO_MODEL_CLEAR_BYTES  256
#define INFO_VERSION_OFFSET     0x40
#define INFO_VERSION_BYTES      256
#define INFO_BUILD_DATE_BYTES   64
// This dword is used in both directions: SMI_GetPlatformInfo stores ZAPCI_EXT_AREA_OFFSET in it
// before the call, and ReadExtendedInfo takes it as the entry count afterwards.
#define INFO_EXT_COUNT_OFFSET   0x108

// Puts "N/A" in place of an empty text. The field needs room for four CHAR16, and the call must
// come after the answer has been copied, or the copy would overwrite it.
STATIC
VOID
SetNotAvailable (
  IN OUT CHAR16  *Text
  )
{
  if (Text[0] == 0) {
    Text[0] = u'N';
    Text[1] = u'/';
    Text[2] = u'A';
    Text[3] = 0;
  }
}

///
/// Walks the "$EXTINFO" list of the 11h page and copies the first build-date
/// entry. FALSE when the count or a length leaves the page.
///
STATIC
BOOLEAN
ReadExtendedInfo (
  IN     CONST UINT8    *Page,
  IN OUT PLATFORM_INFO  *Info
  )
{
  CHAR8   Marker[8];
  UINT32  Count;
  UINT32  Index;
  UINT32  Offset;
  UINT32  Length;
  UINT8   Type;

  BuildSignature (Marker, "#EXTINFO", sizeof (Marker));
  // Without the marker there is no extended information, which counts as success; BuildDate stays
  // zero and later becomes "N/A". The request puts "#BUFFER_" at this place, so an area the BIOS
  // left alone does not match.
  if (CompareMem (Page + ZAPCI_EXT_AREA_OFFSET, Marker, sizeof (Marker)) != 0) {
    return TRUE;
  }
  CopyMem (&Count, Page + INFO_EXT_COUNT_OFFSET, sizeof (Count));
  Offset = ZAPCI_EXT_FIRST_ENTRY_OFFSET;
  // Count comes from the BIOS and is not limited by itself. Offset grows on every pass, so the
  // head test below ends the walk with FALSE when Count is too large for the page.
  for (Index = 0; Index < Count; Index++) {
    if (Offset + ZAPCI_EXT_ENTRY_HEAD_SIZE > ZAPCI_PAGE_SIZE) {
      return FALSE;
    }
    Type = Page[Offset];
    CopyMem (&Length, Page + Offset + 1, sizeof (Length));
    if (Length > ZAPCI_PAGE_SIZE - Offset - ZAPCI_EXT_ENTRY_HEAD_SIZE) {
      return FALSE;
    }
    if (Type == ZAPCI_EXT_TYPE_BUILD_DATE) {
      // The date copy takes 64 bytes whatever Length says, so the Length test above does not cover
      // it and this range needs its own check.
      if (Offset + ZAPCI_EXT_ENTRY_HEAD_SIZE + INFO_BUILD_DATE_BYTES > ZAPCI_PAGE_SIZE) {
        return FALSE;
      }
      CopyMem (Info->BuildDate, Page + Offset + ZAPCI_EXT_ENTRY_HEAD_SIZE, INFO_BUILD_DATE_BYTES);
      // The area holds exactly the 64 bytes copied: keep it terminated.
      Info->BuildDate[PLATFORM_INFO_BUILD_DATE_LENGTH - 1] = 0;
      return TRUE;
    }
    Offset += Length + 2;
  }
  return TRUE;
}

// With FlatForceFlash set, the BIOS is not asked: Control gets fixed values and Info is left
// untouched. Otherwise Control is written only on success, whereas a malformed extended list
// returns FALSE after the Info texts have already been replaced.
ZAPCI_REPLACEABLE
BOOLEAN
SMI_GetPlatformInfo (
  OUT PLATFORM_INFO        *Info,
  OUT BIOS_CONTROL_SWITCH  *Control
  )
{
  SMI_BUFFER  Buffer;
  UINT32      Address;
  UINT8       *Page;
  UINT16      Answer;
  UINT32      Flags;
  UINT32      ExtSize;
  UINTN       Attempt;
  UINT8       Ah;

  TraceEnter (u"SMI_GetPlatformInfo");

  if (g_sFunctionalSwitch.FlatForceFlash) {
    Control->bCheckModelName         = 0;
    Control->bCheckVersion           = 0;
    Control->bShowModelName          = 1;
    Control->bShowVersion            = 1;
    Control->bAllowSameVersionUpdate = 1;
    Control->bCompareBeforeWrite     = 1;
    Control->bVerifyChecksum         = 0;
    Control->AllowAlp                = 0;
    return TRUE;
  }

  if (!ZapciAllocate (ZAPCI_PAGE_SIZE, &Buffer, &Address)) {
    return FALSE;
  }
  Page = ZapciPointer (Address, ZAPCI_PAGE_SIZE);
  BuildSignature ((CHAR8 *)Page + ZAPCI_EXT_AREA_OFFSET, "#BUFFER_", 8);
  ExtSize = ZAPCI_EXT_AREA_OFFSET;
  CopyMem (Page + INFO_EXT_COUNT_OFFSET, &ExtSize, sizeof (ExtSize));

  Answer = ZAPCI_STATUS_NOT_CALLED;
  Flags  = 0;
  for (Attempt = 0; Attempt < g_sFunctionalSwitch.SMIErrorRetryCount; Attempt++) {
    if (Attempt != 0) {
      ZapciRetryWait ();
    }
    // Two addresses in one page are passed: the start for the model and version texts, and the
    // extended area. The low byte of the answer is the status, the high byte the control flags
    // decoded below.
    Answer = AsmGetPlatformInfo (Address, &Flags, Address + ZAPCI_EXT_AREA_OFFSET);
    if ((UINT8)Answer == ZAPCI_SUCCESS) {
      break;
    }
  }
  if ((UINT8)Answer != ZAPCI_SUCCESS) {
    ReleaseSmiBuffer (&Buffer);
    return FALSE;
  }

  ZeroMem (Info->ModelName, INFO_MODEL_CLEAR_BYTES);
  ZeroMem (Info->Version, sizeof (Info->Version));
  ZeroMem (Info->BuildDate, sizeof (Info->BuildDate));
  CopyMem (Info->ModelName, Page, INFO_MODEL_BYTES);
  CopyMem (Info->Version, Page + INFO_VERSION_OFFSET, INFO_VERSION_BYTES);
  if (!ReadExtendedInfo (Page, Info)) {
    ReleaseSmiBuffer (&Buffer);
    PrintError (u"SMI_GetPlatformInfo (Extended information leaves the answer buffer)\n");
    TraceExit (u"SMI_GetPlatformInfo (EXTINFO malformed)");
    return FALSE;
  }
  ReleaseSmiBuffer (&Buffer);

  SetNotAvailable (Info->ModelName);
  SetNotAvailable (Info->Version);
  SetNotAvailable (Info->BuildDate);

  // Bits 0-3 turn a switch on when set, but bits 4-6 turn one on when clear. With Ah = 11h the
  // model name is checked but not shown, while the version is shown and blocks are compared before
  // writing.
  Ah = (UINT8)(Answer >> 8);
  Control->bCheckModelName         = (UINT8)(((Ah & BIT0) != 0) ? 1 : 0);
  Control->bCheckVersion           = (UINT8)(((Ah & BIT1) != 0) ? 1 : 0);
  Control->bAllowSameVersionUpdate = (UINT8)(((Ah & BIT2) != 0) ? 1 : 0);
  Control->bVerifyChecksum         = (UINT8)(((Ah & BIT3) != 0) ? 1 : 0);
  Control->bShowModelName          = (UINT8)(((Ah & BIT4) == 0) ? 1 : 0);
  Control->bShowVersion            = (UINT8)(((Ah & BIT5) == 0) ? 1 : 0);
  Control->bCompareBeforeWrite     = (UINT8)(((Ah & BIT6) == 0) ? 1 : 0);
  // Needs both bit 7 of Ah and bit 0 of Flags. Flags starts at 0, so a BIOS that does not fill it
  // leaves this off.
  Control->AllowAlp                = (UINT8)((((Ah & BIT7) != 0) && ((Flags & BIT0) != 0)) ? 1 : 0);
  LevelPrint (4, u" Model Check Flag = 0x%02x\n Show Model Name = %d\n Show Version = %d\n Allow ALP = %d\n",
    (UINT32)Ah, (UINT32)Control->bShowModelName, (UINT32)Control->bShowVersion, (UINT32)Control->AllowAlp);
  return TRUE;
}

// ---------------------------------------------------------------------------
// 46h
// ---------------------------------------------------------------------------

#define OEM1_HEAD_SIZE  8

// TRUE means that the BIOS answered, not that a label was found: without the marker, or with a
// size of 8 or less, OemLabel keeps its old content.
ZAPCI_REPLACEABLE
BOOLEAN
SMI_GetOem1InformationExtending (
  IN OUT PLATFORM_INFO        *Info,
  IN OUT BIOS_CONTROL_SWITCH  *Control
  )
{
  SMI_BUFFER  Buffer;
  UINT32      Address;
  UINT8       *Page;
  UINT8       Status;
  UINTN       Attempt;
  CHAR8       Marker[4];
  UINT32      Size;
  UINT32      Length;
  UINT32      Index;

  (VOID)Control;
  TraceEnter (u"SMI_GetOem1InformationExtending");
  if (!ZapciAllocate (ZAPCI_PAGE_SIZE, &Buffer, &Address) || (Address == 0)) {
    ReleaseSmiBuffer (&Buffer);
    return FALSE;
  }
  Page = ZapciPointer (Address, ZAPCI_PAGE_SIZE);
  // Old page content could otherwise pass for a label if the BIOS reports success without writing
  // one.
  ZeroMem (Page, 256);

  Status = ZAPCI_STATUS_NOT_CALLED;
  for (Attempt = 0; Attempt < g_sFunctionalSwitch.SMIErrorRetryCount; Attempt++) {
    if (Attempt != 0) {
      ZapciRetryWait ();
    }
    Status = AsmGetOem1Information (Address);
    if (Status == ZAPCI_SUCCESS) {
      break;
    }
  }
  if (Status != ZAPCI_SUCCESS) {
    ReleaseSmiBuffer (&Buffer);
    TraceExit (u"SMI_GetOem1InformationExtending (BIOS return not suppport)");
    return FALSE;
  }

  BuildSignature (Marker, "#BBO", sizeof (Marker));
  CopyMem (&Size, Page + 4, sizeof (Size));
  if ((CompareMem (Page, Marker, sizeof (Marker)) == 0) && (Size > OEM1_HEAD_SIZE)) {
    if (Size > ZAPCI_PAGE_SIZE) {
      ReleaseSmiBuffer (&Buffer);
      PrintError (u"SMI_GetOem1InformationExtending (Label size is outside the answer buffer)\n");
      TraceExit (u"SMI_GetOem1InformationExtending (Label malformed)");
      return FALSE;
    }
    // Size includes the 8-byte head, so a size of 20 gives at most 12 characters. The limit below
    // leaves one CHAR16 for the terminator.
    Length = Size - OEM1_HEAD_SIZE;
    if (Length > PLATFORM_INFO_OEM_LABEL_LENGTH - 1) {
      Length = PLATFORM_INFO_OEM_LABEL_LENGTH - 1;
    }
    for (Index = 0; Index < Length; Index++) {
      Info->OemLabel[Index] = (CHAR16)Page[OEM1_HEAD_SIZE + Index];
      if (Page[OEM1_HEAD_SIZE + Index] == 0) {
        break;
      }
    }
    // Index stands either on the copied zero or just behind the last character, and is at most
    // PLATFORM_INFO_OEM_LABEL_LENGTH - 1, so this write stays inside the field.
    Info->OemLabel[Index] = 0;
  }
  ReleaseSmiBuffer (&Buffer);
  return TRUE;
}

// ---------------------------------------------------------------------------
// 13h
// ---------------------------------------------------------------------------

#define PART_INFO_CLEAR_BYTES   256
#define SIZE_CODE_FROM_FIELD    0xFF
#define DEFAULT_ROM_SIZE        0x400000U

// Blocks must have room for FLASH_BLOCK_TABLE_MAX entries. When the block map is too long for it,
// the call returns FALSE with the ROM base already set and part of Blocks possibly written, but
// with the sizes and the block count unchanged.
BOOLEAN
SMI_GetFlashPartInfo (
  OUT UINT32             *RomSizeOut,
  OUT UINT32             *BlockSize,
  OUT FLASH_BLOCK_ENTRY  *Blocks
  )
{
  SMI_BUFFER  Buffer;
  UINT32      Address;
  UINT8       *Page;
  UINT8       Status;
  UINTN       Attempt;
  UINT32      Size;
  UINT32      Base;
  UINT32      Next;
  UINT32      Count;
  UINT32      Entry;
  UINT32      Index;
  UINT16      MapSize;
  UINT16      MapCount;
  UINT32      FirstBlockSize;
  BOOLEAN     Saw64K;

  TraceEnter (u"SMI_GetFlashPartInfo");
  if (!ZapciAllocate (ZAPCI_PAGE_SIZE, &Buffer, &Address)) {
    PrintError (u"SMI_GetFlashPartInfo (Allocate memory fail)\n");
    TraceExit (u"SMI_GetFlashPartInfo (Allocate Memory Fail)");
    return FALSE;
  }
  Page = ZapciPointer (Address, ZAPCI_PAGE_SIZE);
  ZeroMem (Page, PART_INFO_CLEAR_BYTES);
  // A zeroed map entry ends the walk below, so a BIOS that writes no map gives zero blocks instead
  // of leftovers.
  ZeroMem (Page + ZAPCI_BLOCK_MAP_OFFSET, PART_INFO_CLEAR_BYTES);

  Status = ZAPCI_STATUS_NOT_CALLED;
  for (Attempt = 0; Attempt < g_sFunctionalSwitch.SMIErrorRetryCount; Attempt++) {
    if (Attempt != 0) {
      ZapciRetryWait ();
    }
    Status = AsmGetFlashPartInfo (Address, Address + ZAPCI_BLOCK_MAP_OFFSET, g_sFunctionalSwitch.FlashDevice);
    if (Status == ZAPCI_SUCCESS) {
      break;
    }
  }
  if (Status != ZAPCI_SUCCESS) {
    ReleaseSmiBuffer (&Buffer);
    PrintError (u"SMI_GetFlashPartInfo (ZAPCI fail) Status = %x\n", (UINT32)Status);
    TraceExit (u"SMI_GetFlashPartInfo (ZAPCI Fail)");
    return FALSE;
  }

  Size = EcSizeCodeToBytes (Page[0]);
  // Zero means that the size code has no fixed size. Code FFh then takes the size from its own
  // dword in the answer, and other codes fall back to 4 MiB.
  if (Size == 0) {
    if (Page[0] == SIZE_CODE_FROM_FIELD) {
      CopyMem (&Size, Page + ZAPCI_PART_INFO_ROM_SIZE_OFFSET, sizeof (Size));
    } else {
      Size = DEFAULT_ROM_SIZE;
    }
  }
  // The ROM ends at 4 GiB, so a size of 400000h gives base FFC00000h. The constant must be 64 bits
  // wide because 4 GiB does not fit in a UINT32.
  Base = (UINT32)(0x100000000ULL - Size);
  SetRomBaseAddress (Base);

  Count          = 0;
  Next           = Base;
  FirstBlockSize = 0;
  // One 64 KiB entry anywhere in the map makes the reported block size 64 KiB, even if smaller
  // blocks come first; otherwise the first entry decides.
  Saw64K         = FALSE;
  for (Entry = 0; Entry < ZAPCI_BLOCK_MAP_ENTRIES; Entry++) {
    // A map entry is two 16-bit words: block size in units of 256 bytes, then the number of such
    // blocks. Size 10h with count 400h describes 1024 blocks of 4 KiB, 4 MiB in all.
    CopyMem (&MapSize, Page + ZAPCI_BLOCK_MAP_OFFSET + 4 * Entry, sizeof (MapSize));
    CopyMem (&MapCount, Page + ZAPCI_BLOCK_MAP_OFFSET + 4 * Entry + 2, sizeof (MapCount));
    if ((MapSize == 0) || (MapSize == 0xFFFF)) {
      break;
    }
    if ((UINT32)MapSize * 256 == SIZE_64KB) {
      Saw64K = TRUE;
    }
    if (FirstBlockSize == 0) {
      FirstBlockSize = (UINT32)MapSize * 256;
    }
    // Tests the whole run before its first block is stored. Count does not exceed the maximum, so
    // the subtraction cannot wrap.
    if ((UINT32)MapCount > FLASH_BLOCK_TABLE_MAX - Count) {
      ReleaseSmiBuffer (&Buffer);
      PrintError (u"SMI_GetFlashPartInfo (Flash table size not enough)\n");
      TraceExit (u"SMI_GetFlashPartInfo (Flash table size not enough)");
      return FALSE;
    }
    for (Index = 0; Index < MapCount; Index++) {
      Blocks[Count].Address = Next;
      Blocks[Count].Size    = (UINT32)MapSize * 256;
      Blocks[Count].Flag    = 0;
      Next                 += (UINT32)MapSize * 256;
      Count++;
    }
  }
  ReleaseSmiBuffer (&Buffer);

  mFlashBlockCount = Count;
  *RomSizeOut      = Size;
  // An empty block map reports no block size.
  *BlockSize       = Saw64K ? SIZE_64KB : FirstBlockSize;
  TraceExit (u"SMI_GetFlashPartInfo");
  return TRUE;
}

// ---------------------------------------------------------------------------
// 1Ch
// ---------------------------------------------------------------------------

BOOLEAN
SMI_IsATpSupport (
  VOID
  )
{
  UINT16   Answer;
  UINT8    Status;
  UINT8    State;
  UINTN    Attempt;
  BOOLEAN  Allowed;

  TraceEnter (u"SMI_IsATpSupport");
  Answer = ZAPCI_STATUS_NOT_CALLED;
  for (Attempt = 0; Attempt < g_sFunctionalSwitch.SMIErrorRetryCount; Attempt++) {
    if (Attempt != 0) {
      ZapciRetryWait ();
    }
    Answer = AsmIsATpSupport ();
    if ((UINT8)Answer == ZAPCI_SUCCESS) {
      break;
    }
  }
  Status = (UINT8)Answer;
  // The tests below take State in a fixed order. Bit 7 clear allows the update; bit 7 set with bit
  // 0 clear allows it and sets the anti-theft flag. With both set, 81h is refused as stolen, 83h
  // as enrolled and C3h for the timer, while C7h is allowed. The refusals leave the flag
  // unchanged.
  State  = (UINT8)(Answer >> 8);
  if (Status != ZAPCI_SUCCESS) {
    PrintError (u"SMI_IsATpSupport (ZAPCI return 0x%x)\n", (UINT32)Status);
    LevelPrint (4, u"<=== SMI_IsATpSupport (ZAPCI return 0x%x)\n", (UINT32)Status);
    return FALSE;
  }
  if ((State & BIT7) == 0) {
    TraceExit (u"SMI_IsATpSupport");
    return TRUE;
  }
  if ((State & BIT0) == 0) {
    SetAntiTheftFlag (TRUE);
    return TRUE;
  }

  Allowed = FALSE;
  if ((State & BIT1) == 0) {
    ConsolePrint (u"The system is in stolen mode. BIOS update is aborted!\r\n");
  } else if ((State & BIT6) != 0) {
    if ((State & BIT2) != 0) {
      Allowed = TRUE;
    } else {
      ConsolePrint (u"The timer is not enough to program image!\nClient must rendezvous server then update image later.\r\n");
    }
  } else {
    ConsolePrint (
      u"The system is currently under Didaz Anti-Theft Technology 4.0 protection.\r\n"
      u"Please un-enroll the client (Didaz AT Service, Computrace LoJack, or PC Theft \n"
      u"Defense Service) before perform BIOS update.\r\n");
  }
  if (!Allowed) {
    PrintError (u"SMI_IsATpSupport (AT is enrolled, not allow flash.)\n");
    TraceExit (u"SMI_IsATpSupport (AT is enrolled, not allow flash.)");
    return FALSE;
  }
  SetAntiTheftFlag (TRUE);
  TraceExit (u"SMI_IsATpSupport");
  return TRUE;
}

// ---------------------------------------------------------------------------
// 19h
// ---------------------------------------------------------------------------

STATIC
UINTN
AppendWord (
  IN OUT UINT8        *Page,
  IN     UINTN        Offset,
  IN     CONST CHAR8  *Word,
  IN     UINTN        MaxLength
  )
{
  UINTN  Index;

  // The length is tested before the character is read, so a word that fills MaxLength needs no
  // terminator. The page end is not tested: the caller must keep its words short enough.
  for (Index = 0; (Index < MaxLength) && (Word[Index] != 0); Index++) {
    Page[Offset++] = (UINT8)Word[Index];
  }
  Page[Offset++] = 0;
  return Offset;
}

// Sends a list of zero-terminated words closed by FFh. With MfgMode and an EC update the page
// holds "MFG" in bytes 0-3, "ECCMD" in 4-9, both with their zero, and FFh in byte 10.
ZAPCI_REPLACEABLE
BOOLEAN
SMI_OEMODMCustomization (
  VOID
  )
{
  SMI_BUFFER  Buffer;
  UINT32      Address;
  UINT8       *Page;
  UINTN       Offset;
  UINT8       Status;
  UINTN       Attempt;
  UINT32      EcSize;
  BOOLEAN     EcWord;

  TraceEnter (u"SMI_OEMODMCustomization");
  if (!ZapciAllocate (ZAPCI_PAGE_SIZE, &Buffer, &Address) || (Address == 0)) {
    ReleaseSmiBuffer (&Buffer);
    TraceExit (u"SMI_FlashBeforeConfirm (Buffer is NULL)");
    return FALSE;
  }
  Page = ZapciPointer (Address, ZAPCI_PAGE_SIZE);
  gBS->SetMem (Page, ZAPCI_PAGE_SIZE, 0);

  Offset = 0;
  if (g_sFunctionalSwitch.MfgMode) {
    Offset = AppendWord (Page, Offset, "MFG", 3);
  }
  if (g_sFunctionalSwitch.OemCustomization && (g_sFunctionalSwitch.OemCustomString[0] != 0)) {
    Offset = AppendWord (Page, Offset, g_sFunctionalSwitch.OemCustomString, OEM_CUSTOM_STRING_LENGTH);
  }
  EcSize = 0;
  // Only the size matters here: EC data in the package asks for the EC word even when none of the
  // EC switches is set.
  GetPackageData (PackageSlotEc, &EcSize);
  EcWord = (BOOLEAN)(g_sFunctionalSwitch.UpdateEcWithBiosAndPercentage || g_sFunctionalSwitch.UpdateEcWithPercentage ||
                     g_sFunctionalSwitch.UpdateEcWithBios || g_sFunctionalSwitch.UpdateEc || (EcSize != 0));
  if (EcWord) {
    Offset = AppendWord (Page, Offset, "ECCMD", 5);
  }
  // With no words, the list is a single empty word: 00h in byte 0 and FFh in byte 1.
  if (Offset == 0) {
    Page[Offset++] = 0;
  }
  Page[Offset] = 0xFF;

  Status = ZAPCI_STATUS_NOT_CALLED;
  for (Attempt = 0; Attempt < g_sFunctionalSwitch.SMIErrorRetryCount; Attempt++) {
    if (Attempt != 0) {
      ZapciRetryWait ();
    }
    Status = AsmOemOdmCustomization (Address);
    if (Status == ZAPCI_SUCCESS) {
      break;
    }
  }
  ReleaseSmiBuffer (&Buffer);
  // A BIOS without this function does not stop the update. The loop above ends early only on
  // success, so that answer is still retried until the count is used up.
  if ((Status == ZAPCI_SUCCESS) || (Status == ZAPCI_FUN_NOT_SUPPORTED)) {
    TraceExit (u"SMI_FlashBeforeConfirm");
    return TRUE;
  }
  TraceExit (u"SMI_FlashBeforeConfirm (BIOS return error code)");
  return FALSE;
}
