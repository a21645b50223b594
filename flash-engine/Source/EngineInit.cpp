/** @file
  Engine initialisation, platform information, resources, reserved blocks
  and the flash progress display.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "FlashEngine.h"
#include "FunctionalSwitch.h"
#include "EngineHelpers.h"
#include "EngineInterfaces.h"
#include "EngineLog.h"
#include "EnginePackage.h"
#include "EngineInit.h"
#include "PlatformIni.h"

// Keeps the image buffers and platform data that a flash run shares, flags the blocks it must
// treat specially, and draws its progress. AllocateWorkBuffer fills a buffer pointer only while it
// is NULL, so Initialize and EnsureWorkBuffers can both ask for the same memory, and FreeResource
// ends its life. ShowFlashProgress turns an address into a percentage, tells the OEM hooks, then
// draws either one summary line or a bar. Both displays depend on static state: the ROM size has
// to be set first, and EndProgress has to be called before a new display starts.
UINT8          *m_pbyNewBiosImage    = NULL;
UINT8          *m_pbyEcImage         = NULL;
BOOLEAN        gEngineIsAmdProcessor = FALSE;
PLATFORM_INFO  g_sCurrentPlatformInfo;
PLATFORM_INFO  g_sNewPlatformInfo;

// A buffer that already exists is kept with its contents and its size is not compared, so a given
// pointer must be requested with the same Size every time.
EFI_STATUS
AllocateWorkBuffer (
  IN OUT UINT8  **Buffer,
  IN     UINTN  Size
  )
{
  EFI_STATUS  Status;

  if (*Buffer != NULL) {
    return EFI_SUCCESS;
  }
  *Buffer = (UINT8 *)AllocateZeroPoolWithStatus (Size, EfiBootServicesData, &Status);
  // Status is consulted only when no memory came back; the pointer itself decides success.
  return (*Buffer != NULL) ? EFI_SUCCESS : Status;
}

BOOLEAN
EnsureWorkBuffers (
  VOID
  )
{
  EFI_STATUS  Status;

  Status = AllocateWorkBuffer (&m_pbyNewBiosImage, ENGINE_NEW_BIOS_IMAGE_SIZE);
  if (!EFI_ERROR (Status)) {
    // If this second allocation fails, the first buffer stays allocated and the next call reuses
    // it.
    Status = AllocateWorkBuffer (&m_pbyEcImage, ENGINE_EC_IMAGE_SIZE);
  }
  if (EFI_ERROR (Status)) {
    PrintError (u"Error: Allocate memory failed - %r\r\n", Status);
    LevelPrint (0, u"Allocate work buffers fail - %r\n", Status);
    return FALSE;
  }
  return TRUE;
}

BOOLEAN
InitialPlatformInfo (
  VOID
  )
{
  if (!SMI_GetPlatformInfo (&g_sCurrentPlatformInfo, &g_sBiosControlSwitch)) {
    // Failure here drops the image buffers and the argument strings too, so the caller cannot
    // simply carry on with them.
    FreeResource ();
    TraceExit (u"Initialize (Get platform info fail)");
    return FALSE;
  }
  if (IsVendorId (ENGINE_VENDOR_ID_OEM1)) {
    SMI_GetOem1InformationExtending (&g_sCurrentPlatformInfo, &g_sBiosControlSwitch);
  }
  // The merge runs last because it takes the g_sBiosControlSwitch that was handed to the queries
  // above.
  MergeBiosSettingsToSwitch (&g_sFunctionalSwitch, &g_sBiosControlSwitch, &gPlatformIniSettings);
  return TRUE;
}

VOID
FreeResource (
  VOID
  )
{
  UINT32  Index;

  TraceEnter (u"FreeResource");
  // The address of the pointer is passed so that it can be reset; AllocateWorkBuffer would
  // otherwise take a stale pointer for a live buffer.
  FreePoolAndClear ((VOID **)&m_pbyNewBiosImage);
  FreeSecureRunImage ();
  FreePoolAndClear ((VOID **)&m_pbyEcImage);
  FreeKeptIniText ();
  FreePackageResources ();
  if (gEngineArgv != NULL) {
    for (Index = 0; Index < gEngineArgc; Index++) {
      FreePoolAndClear ((VOID **)&gEngineArgv[Index]);
    }
  }
  //
  // The argument strings are gone: a later run needs a new vector.
  //
  gEngineArgc = 0;
  gEngineArgv = NULL;
  TraceExit (u"FreeResource");
}

// ---------------------------------------------------------------------------
// Reserved blocks of a normal flash
// ---------------------------------------------------------------------------

VOID
MarkReservedBlock (
  VOID
  )
{
  ENGINE_ROM_AREA  Area;
  UINTN            Index;
  BOOLEAN          SecureBoot;

  TraceEnter (u"MarkReservedBlock");
  for (Index = 0; Index < ENGINE_PROTECT_AREA_COUNT; Index++) {
    // A FALSE return ends the list, whereas an entry with Start 0 is only skipped and the scan
    // goes on.
    if (!GetPlatformProtectArea (Index, &Area)) {
      break;
    }
    if (Area.Start != 0) {
      SetBlockFlagByAddress (Area.Start, Area.End, 1);
    }
  }
  if (g_sFunctionalSwitch.FlashAllWithProtectArea) {
    TraceExit (u"MarkReservedBlock");
    return;
  }
  // The skip switch also avoids the secure boot query itself.
  SecureBoot = g_sFunctionalSwitch.SkipSecureBootProtectNV ? FALSE : IsSecureBootPresent ();
  if (GetSecureBootRange (ROM_AREA_TYPE_NV_STORAGE, &Area)) {
    // An explicit NV update wins over secure boot. With neither, the flags of that range stay as
    // they were.
    if (g_sFunctionalSwitch.UpdateNvStorage) {
      SetBlockFlagByAddress (Area.Start, Area.End, 0);
    } else if (SecureBoot) {
      SetBlockFlagByAddress (Area.Start, Area.End, 1);
    }
  }
  if (g_sFunctionalSwitch.UpdateFactoryCopy && GetSecureBootRange (ROM_AREA_TYPE_FACTORY_COPY, &Area)) {
    SetBlockFlagByAddress (Area.Start, Area.End, 0);
  }
  TraceExit (u"MarkReservedBlock");
}

// ---------------------------------------------------------------------------
// Progress display
// ---------------------------------------------------------------------------

#define BLOCK_LIGHT_SHADE  0x2591
#define BLOCK_FULL         0x2588

STATIC BOOLEAN  mProgressStarted  = FALSE;
// The two saved positions let later calls rewrite the address and extend the bar in place; they
// are valid only while the screen does not scroll.
STATIC UINTN    mAddressColumn    = 0;
STATIC UINTN    mAddressRow       = 0;
STATIC UINTN    mBarColumn        = 0;
STATIC UINTN    mBarRow           = 0;
STATIC UINTN    mCellsDrawn       = 0;
// Highest percentage sent to the OEM hooks. EndProgress leaves it alone, so hook reports only rise
// until ResetInitState.
STATIC UINTN    mHighestReported  = 0;
STATIC UINT32   mProgressRomSize  = 0;
STATIC BOOLEAN  mBiosOnlyRun      = FALSE;
STATIC UINT32   mBiosRegionStart  = 0;

VOID
SetProgressRomSize (
  IN UINT32  RomSize
  )
{
  mProgressRomSize = RomSize;
}

VOID
SetProgressBiosOnly (
  IN BOOLEAN  BiosOnlyRun,
  IN UINT32   BiosRegionStart
  )
{
  mBiosOnlyRun     = BiosOnlyRun;
  mBiosRegionStart = BiosRegionStart;
}

VOID
EndProgress (
  VOID
  )
{
  mProgressStarted = FALSE;
  mCellsDrawn      = 0;
}

STATIC
VOID
SetCursor (
  IN UINTN  Column,
  IN UINTN  Row
  )
{
  if ((gST != NULL) && (gST->ConOut != NULL)) {
    gST->ConOut->SetCursorPosition (gST->ConOut, Column, Row);
  }
}

STATIC
VOID
CursorPosition (
  OUT UINTN  *Column,
  OUT UINTN  *Row
  )
{
  *Column = 0;
  *Row    = 0;
  if ((gST != NULL) && (gST->ConOut != NULL) && (gST->ConOut->Mode != NULL)) {
    *Column = (UINTN)gST->ConOut->Mode->CursorColumn;
    *Row    = (UINTN)gST->ConOut->Mode->CursorRow;
  }
}

STATIC
VOID
MakeRoomBelowCursor (
  VOID
  )
{
  UINTN  Columns;
  UINTN  Rows;
  UINTN  Column;
  UINTN  Row;
  UINTN  Index;

  if ((gST == NULL) || (gST->ConOut == NULL) || (gST->ConOut->Mode == NULL)) {
    return;
  }
  if (EFI_ERROR (gST->ConOut->QueryMode (gST->ConOut, (UINTN)gST->ConOut->Mode->Mode, &Columns, &Rows))) {
    return;
  }
  CursorPosition (&Column, &Row);
  // Scrolls short screens so the header lines fit. With 24 rows, a cursor on row 21 gives 25 > 24
  // and scrolls, while row 20 gives 24 and does not.
  if ((Rows >= 22) && (Rows <= 24) && (Row + 4 > Rows)) {
    for (Index = 0; Index < 4; Index++) {
      PrintMessage (u"\n");
    }
    SetCursor (0, 21);
  }
}

STATIC
VOID
DrawProgressHeader (
  IN UINT32  Address
  )
{
  UINTN  Index;

  MakeRoomBelowCursor ();
  PrintMessage (u"                        Updating Block at ");
  // The position is taken after the label and before the address, so an update overwrites just the
  // digits.
  CursorPosition (&mAddressColumn, &mAddressRow);
  PrintMessage (u"%08Xh\r\n", Address);
  PrintMessage (u"0%%          25%%         50%%          75%%         100%%\r\n");
  PrintMessage (u" ");
  CursorPosition (&mBarColumn, &mBarRow);
  for (Index = 0; Index < ENGINE_PROGRESS_CELLS; Index++) {
    PrintMessage (u"%c", (CHAR16)BLOCK_LIGHT_SHADE);
  }
  PrintMessage (u" ");
  mCellsDrawn      = 0;
  mProgressStarted = TRUE;
}

VOID
ShowFlashProgress (
  IN UINT32  Address,
  IN UINT32  Size
  )
{
  UINT64  Done;
  UINTN   Percent;
  UINTN   Target;

  // Widened to 64 bits because the last block below 4 GB, such as 0xFFFF0000 + 0x10000, ends at
  // 0x100000000.
  Done    = (UINT64)Address + Size;
  Percent = 0;
  if ((mProgressRomSize != 0) && (Done > GetRomBaseAddress ())) {
    // With a base of 0xFF000000 and a 16 MB ROM, a block ending at 0xFF800000 gives 0x800000 * 100
    // / 0x1000000 = 50.
    Percent = (UINTN)(((Done - GetRomBaseAddress ()) * 100) / mProgressRomSize);
  }
  if (Percent > 100) {
    Percent = 100;
  }

  // Only exact multiples of 5 are reported, each once: a jump from 9 to 11 reports nothing, and 0
  // is never sent.
  if ((Percent > mHighestReported) && ((Percent % 5) == 0)) {
    mHighestReported = Percent;
    ReportOemStatus (OEM_STATUS_FLASH_PROGRESS, (UINT8)Percent);
    ReportOemProgress ((UINT8)Percent);
  }

  if (g_sFunctionalSwitch.SummarizeDisplay) {
    // Blocks below the BIOS region are left off the display, but the hooks above have already been
    // told.
    if (mBiosOnlyRun && (Address < mBiosRegionStart)) {
      return;
    }
    if (!mProgressStarted) {
      PrintMessage (u"\n");
      mProgressStarted = TRUE;
    }
    PrintMessage (u"\r        Updating Block at %08xh  %3d%%", Address, (UINT32)Percent);
    return;
  }
  // PrintMessage is already mute in hook mode, but SetCursor is not, so leaving here keeps the
  // cursor still.
  if (IsHookMode ()) {
    return;
  }
  if (!mProgressStarted) {
    DrawProgressHeader (Address);
  } else {
    SetCursor (mAddressColumn, mAddressRow);
    PrintMessage (u"%08Xh", Address);
  }
  // One cell stands for two percent, so 37 percent fills 18 cells. The bar only grows; a lower
  // percentage redraws nothing but the address.
  Target = Percent / 2;
  if (Target > mCellsDrawn) {
    while (mCellsDrawn < Target) {
      SetCursor (mBarColumn + mCellsDrawn, mBarRow);
      PrintMessage (u"%c", (CHAR16)BLOCK_FULL);
      mCellsDrawn++;
    }
    SetCursor (mBarColumn + ENGINE_PROGRESS_CELLS, mBarRow);
    PrintMessage (u" %3d%%", (UINT32)Percent);
  }
}

VOID
ShowLoadingDot (
  IN UINTN  Count
  )
{
  if (IsHookMode ()) {
    return;
  }
  // Puts a gap before dots 0, 5, 10 and so on, which groups them in fives.
  if ((Count % 5) == 0) {
    PrintMessage (u"     ");
  }
  PrintMessage (u".");
}

VOID
ResetInitState (
  VOID
  )
{
  FreePoolAndClear ((VOID **)&m_pbyNewBiosImage);
  FreePoolAndClear ((VOID **)&m_pbyEcImage);
  gEngineIsAmdProcessor = FALSE;
  ZeroMem (&g_sCurrentPlatformInfo, sizeof (g_sCurrentPlatformInfo));
  ZeroMem (&g_sNewPlatformInfo, sizeof (g_sNewPlatformInfo));
  mProgressStarted = FALSE;
  mCellsDrawn      = 0;
  // Unlike EndProgress, this lets the OEM hooks hear the low percentages again.
  mHighestReported = 0;
  mProgressRomSize = 0;
  mBiosOnlyRun     = FALSE;
  mBiosRegionStart = 0;
}
