/** @file
  The current engine's write sequence of the secure run: the model-check
  skip, ROM selection, the OEM/ODM notices, PFAT or the normal flash per
  selected ROM and the factory copy restore. The earlier engine has its own.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "FlashEngine.h"
#include "FunctionalSwitch.h"
#include "EngineHelpers.h"
#include "EngineLog.h"
#include "EngineInit.h"
#include "EnginePackage.h"
#include "PlatformIni.h"
#include "CommandFilter.h"
#include "ZapciCalls2.h"
#include "FlashEngineFlash.h"
#include "SecureFlash.h"
#include "EngineSupport.h"

#define OEM_ODM_BEFORE_FLASH       1
#define OEM_ODM_AFTER_FLASH        2
#define OEM_ODM_FLASH_DONE         1
#define OEM_ODM_FLASH_FAILED       2

STATIC
VOID
AfterFlashNotice (
  IN UINT8  Result
  )
{
  if (!SMI_OemOdmCustom2 (OEM_ODM_AFTER_FLASH, Result)) {
    LevelPrint (4, u"SMI_OemOdmCustom2 after flash fail\n");
  }
}

/// Switches back to the ROM index of before the flash when the run changed it.
STATIC
BOOLEAN
RestoreRomIndex (
  IN BOOLEAN  Switched,
  IN INT32    Previous
  )
{
  return Switched ? SMI_V5NSetBiosRomIdx ((UINT32)Previous) : TRUE;
}

/// Ends FlashROM_S with Result, or with the restore's own trace and -1 when
/// switching back the ROM index fails.
STATIC
INTN
EndWithRestore (
  IN BOOLEAN        Switched,
  IN INT32          Previous,
  IN CONST CHAR16   *RestoreFailTrace,
  IN CONST CHAR16   *Trace OPTIONAL,
  IN INTN           Result
  )
{
  if (!RestoreRomIndex (Switched, Previous)) {
    TraceExit (RestoreFailTrace);
    return -1;
  }
  if (Trace != NULL) {
    TraceExit (Trace);
  }
  return Result;
}

/// The block plan of the normal flash for one ROM's working image: the
/// preserved parts of partly kept blocks come from the flash, and with
/// FlatForceFlash every block is written.
STATIC
VOID
PrepareBlocks (
  IN OUT UINT8  *WorkingImage
  )
{
  UINT32  Index;
  UINT32  Count;

  ReProcessBlock (WorkingImage);
  if (g_sFunctionalSwitch.FlatForceFlash) {
    Count = GetFlashBlockCount ();
    for (Index = 0; (Index < Count) && (Index < FLASH_BLOCK_TABLE_MAX); Index++) {
      BlockTable[Index].Flag = 0;
    }
  }
}

INTN
FlashROM_S (
  VOID
  )
{
  BOOLEAN           Switched;
  INT32             Previous;
  UINT32            RomCount;
  UINT32            Rom;
  UINT32            Count;
  CONST UINT8       *Embedded;
  UINT32            EmbeddedSize;
  UINT32            HdrOffset;
  UINT32            CerOffset;
  BOOLEAN           PfatImage;
  BOOLEAN           PfatValid;
  BOOLEAN           PfatEnable;
  EFI_STATUS        PfatStatus;
  UINT64            PfatCode;
  UINT8             *Source;
  BOOLEAN           Flashed;

  TraceEnter (u"FlashROM_S");
  SetBlockCount (GetFlashBlockCount ());
  MarkReservedBlock ();
  if (!g_sFunctionalSwitch.CheckModelName &&
      !SMI_SkipModelCheckVerify (RomSize, gEcImageSize, BlockTable, m_pbyNewBiosImage, m_pbyEcImage))
  {
    LevelPrint (4, u"ERROR: SMI_SkipModelCheckVerify ()\n");
    TraceExit (u"FlashROM_S (SMI_SkipModelCheckVerify fail)");
    return -1;
  }

  // ROM selection.
  if (g_sFunctionalSwitch.AmdDualROM) {
    g_sFunctionalSwitch.SelectFlashRom = 1;
    g_sFunctionalSwitch.SelectAll      = 1;
    g_sFunctionalSwitch.SelectNumber   = 0;
  }
  Switched = FALSE;
  Previous = 0;
  RomCount = 0;
  if (g_sFunctionalSwitch.SelectFlashRom && SMI_V5NGetBiosRomIdx (&RomCount, &Previous) &&
      ((UINT32)Previous != g_sFunctionalSwitch.SelectNumber))
  {
    if (!SMI_V5NSetBiosRomIdx (g_sFunctionalSwitch.SelectNumber)) {
      TraceExit (u"FlashROM (SMI_SetBiosRomIdx fail)");
      return -1;
    }
    Switched = TRUE;
  }

  if (!SMI_OemOdmCustom2 (OEM_ODM_BEFORE_FLASH, 0)) {
    LevelPrint (4, u"ERROR: SMI_OemOdmCustom2 (0x01)\n");
    if (!RestoreRomIndex (Switched, Previous)) {
      TraceExit (u"FlashROM_S (SMI_SetBiosRomIdx fail 2)");
      return 0;
    }
    TraceExit (u"FlashROM_S (SMI_OemOdmCustom2 before flash fail)");
    return -1;
  }

  // PFAT: the embedded BIOS block itself goes to the BIOS block by block.
  Embedded     = g_pbyBiosImageData;
  EmbeddedSize = (g_sBiosImage != NULL) ? g_sBiosImage->DataSize : 0;
  HdrOffset    = 0;
  CerOffset    = 0;
  PfatValid    = FALSE;
  PfatImage    = (BOOLEAN)((Embedded != NULL) && IsPfatImage (Embedded, EmbeddedSize, &HdrOffset, &CerOffset, &PfatValid));
  PfatEnable   = IsPfatSupport ();
  LevelPrint (4, u"bPfatImage - %d, bPfatValid - %d, bPfatEnable - %d\n", (UINTN)PfatImage, (UINTN)PfatValid, (UINTN)PfatEnable);
  if (PfatImage && PfatEnable) {
    if (!PfatValid) {
      ConsolePrint (u"Error : PFAT image NOT valid.\r\n");
      return EndWithRestore (Switched, Previous, u"FlashROM (PFAT SMI_SetBiosRomIdx fail 3)", u"FlashROM_S (PFAT image not valid)", -1);
    }
    PfatCode   = 0;
    PfatStatus = RunPfatFlash (Embedded, HdrOffset, CerOffset, 0, &PfatCode);
    if (!EFI_ERROR (PfatStatus)) {
      // The BIOS keeps the ROM it was told to update.
      TraceExit (u"FlashROM_S (PFAT update complete)");
      return 1;
    }
    PrintPfatFailure (PfatStatus, PfatCode);
    AfterFlashNotice (OEM_ODM_FLASH_FAILED);
    return EndWithRestore (Switched, Previous, u"FlashROM_S (PFAT SMI_SetBiosRomIdx fail 3)", u"FlashROM_S (PFAT update fail)", -1);
  }

  // The normal flash, once per selected ROM.
  PrepareBlocks (m_pbyNewBiosImage);
  for (Rom = 0; ; Rom++) {
    if (g_sFunctionalSwitch.SelectAll) {
      if (!SMI_V5NSetBiosRomIdx (Rom)) {
        TraceExit (u"FlashROM (SMI_SetBiosRomIdx fail 2)");
        return -1;
      }
      PrintMessage (u"\n Chip Select:%d\n", Rom);
    }
    Source = m_pbyNewBiosImage;
    if (g_sFunctionalSwitch.AmdDualROM && (Rom == 1)) {
      // The second ROM keeps its own preserved areas: they are read from
      // it, now that it is selected, into its half of the working image.
      Source = m_pbyNewBiosImage + RomSize;
      PrepareBlocks (Source);
    }
    if (Rom != 0) {
      ResetZapciWriteState ();
    }
    Flashed = g_sFunctionalSwitch.DirectFlash ? RunNewNormalFlash (Source, RomSize) : RunNormalFlash (Source, RomSize);
    if (!Flashed) {
      AfterFlashNotice (OEM_ODM_FLASH_FAILED);
      return EndWithRestore (Switched, Previous, u"FlashROM_S (SMI_SetBiosRomIdx fail 3)", u"FlashROM_S (Flash fail)", -1);
    }
    if (g_sFunctionalSwitch.RestoreFactoryCopy && !SMI_FactoryCopyRestore ()) {
      ConsolePrint (
        u"Flash process will be terminated!\r\n  Restoring factory copy failed.\r\n"
        u"  It may cause by onboard BIOS doesn't support the ZAPCI interface of factory copy restore.\r\n"
        u"  Please contact OEM BIOS engineer to add the feature.\r\n\r\n  Press any key to end flash process.\r\n  ");
      WaitForKey (NULL);
      AfterFlashNotice (OEM_ODM_FLASH_FAILED);
      return EndWithRestore (Switched, Previous, u"FlashROM_S (SMI_SetBiosRomIdx fail 4)", u"FlashROM_S (Factory copy restore fail)", -1);
    }
    Count = GetFlashBlockCount ();
    if ((Count != 0) && (Count <= FLASH_BLOCK_TABLE_MAX)) {
      ShowFlashProgress (BlockTable[Count - 1].Address, BlockTable[Count - 1].Size);
    }
    EndProgress ();
    if (!g_sFunctionalSwitch.SelectAll || (Rom + 1 >= RomCount)) {
      break;
    }
  }

  AfterFlashNotice (OEM_ODM_FLASH_DONE);
  return EndWithRestore (Switched, Previous, u"FlashROM_S (SMI_SetBiosRomIdx fail 5)", u"FlashROM_S", 1);
}
