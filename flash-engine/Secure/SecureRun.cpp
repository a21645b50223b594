/** @file
  The run after a secure-flash reset: the BIOS started the signed tool
  image and the front end drives the engine through UefrOderuMain. The
  secure-update command hands over the engine's own embedded BIOS and EC
  blocks; this run checks them, flashes the BIOS (PFAT or block by block,
  with ROM selection on boards with more than one ROM) and then the EC.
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

#if defined(PLATFORM_HOST_BUILD)
#define SECURE_RUN_REPLACEABLE  __attribute__((weak))
#else
#define SECURE_RUN_REPLACEABLE
#endif

#define SPECIFIC_CHECK_PERMISSION  1
#define OEM_ODM_BEFORE_FLASH       1
#define OEM_ODM_AFTER_FLASH        2
#define OEM_ODM_FLASH_DONE         1
#define OEM_ODM_FLASH_FAILED       2

/// The secure run's private copy of the BIOS image and its capacity.
STATIC UINT8  *mSecureImage;
STATIC UINTN  mSecureImageCapacity;

UINT8 *
GetSecureRunImage (
  VOID
  )
{
  return mSecureImage;
}

VOID
FreeSecureRunImage (
  VOID
  )
{
  FreePoolAndClear ((VOID **)&mSecureImage);
  mSecureImageCapacity = 0;
}

BOOLEAN
LoadImage_S (
  IN CONST UINT8  *Image,
  IN UINT32       ImageSize,
  IN CONST UINT8  *EcImage,
  IN UINT32  EcImageSize
  )
{
  EFI_STATUS  Status;

  TraceEnter (u"LoadImage_S");
  if ((Image == NULL) || (ImageSize == 0)) {
    TraceExit (u"LoadImage_S (No BIOS image)");
    return FALSE;
  }
  // A copy left from an earlier, smaller image is replaced.
  GrowBuffer ((VOID **)&mSecureImage, &mSecureImageCapacity, ImageSize, EfiBootServicesData, &Status);
  if (mSecureImage == NULL) {
    mSecureImageCapacity = 0;
    TraceExit (u"LoadImage_S (Allocate BIOS memory fail)");
    return FALSE;
  }
  CopyMem (mSecureImage, Image, ImageSize);

  EcSize       = EcImageSize;
  gEcImageSize = EcImageSize;
  if (EcImageSize != 0) {
    if ((EcImage == NULL) || (EcImageSize > ENGINE_EC_IMAGE_SIZE)) {
      FreeSecureRunImage ();
      PrintError (u"Error: EC image size 0x%x does not fit the EC buffer.\n", EcImageSize);
      TraceExit (u"LoadImage_S (EC image too large)");
      return FALSE;
    }
    if (SMI_EcIsSupport (EcImageSize) == -1) {
      FreeSecureRunImage ();
      TraceExit (u"LoadImage_S (SMI_EcIsSupport fail)");
      return FALSE;
    }
    if (m_pbyEcImage == NULL) {
      m_pbyEcImage = (UINT8 *)AllocateZeroPool (ENGINE_EC_IMAGE_SIZE);
    }
    if (m_pbyEcImage == NULL) {
      FreeSecureRunImage ();
      TraceExit (u"LoadImage_S (Allocate EC memory fail)");
      return FALSE;
    }
    CopyMem (m_pbyEcImage, EcImage, EcImageSize);
    gEcImagePresent = TRUE;
  }
  TraceExit (u"LoadImage_S");
  return TRUE;
}

BOOLEAN
GetNewBiosImage_S (
  IN UINT32  ImageSize
  )
{
  TraceEnter (u"GetNewBiosImage_S");
  GetKorvelCommandFromVariable ();
  if ((mSecureImage == NULL) || (ImageSize > mSecureImageCapacity) || !NewROMFileCheck (RomSize, ImageSize, mSecureImage)) {
    TraceExit (u"GetNewBiosImage_S (New rom file check fail)");
    return FALSE;
  }
  if (!SMI_SpecificCheckByBios (m_pbyNewBiosImage, RomSize, SPECIFIC_CHECK_PERMISSION)) {
    TraceExit (u"GetNewBiosImage_S (SpecificCheckByBios fail)");
    return FALSE;
  }
  if (CheckNewRomFVPlatformInfo (m_pbyNewBiosImage, RomSize, g_sFunctionalSwitch.ZAPCIVersion,
                                 g_sCurrentPlatformInfo.ModelName, g_sCurrentPlatformInfo.Version,
                                 &g_sFunctionalSwitch) < 0)
  {
    TraceExit (u"GetNewBiosImage_S (CheckNewRomFVPlatformInfo fail (2))");
    return FALSE;
  }
  TraceExit (u"GetNewBiosImage_S");
  return TRUE;
}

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

BOOLEAN
FunctionsAfterFlash_S (
  VOID
  )
{
  TraceEnter (u"FunctionsAfterFlash_S");
  if ((g_sEcImage != NULL) && (g_sEcImage->DataSize != 0) && (EcSize != 0)) {
    if (gPlatformIniSettings.EcProgressBar == 1) {
      if (!FlashEc ()) {
        TraceExit (u"FunctionsAfterFlash_S (Update EC fail)");
        return FALSE;
      }
    } else if (!FlashEcWithoutProcess ()) {
      TraceExit (u"FunctionsAfterFlash_S (Update EC fail with process)");
      return FALSE;
    }
  }
  TraceExit (u"FunctionsAfterFlash_S");
  return TRUE;
}

/// A step of the run failed before the flash: the OEM hooks hear of it.
STATIC
BOOLEAN
FailBeforeFlash (
  IN CONST CHAR16  *Trace
  )
{
  ReportOemStatus (OEM_STATUS_SECURE_RUN_FAILED, 0);
  ReportOemProgress (OEM_PROGRESS_SECURE_RUN_FAILED);
  TraceExit (Trace);
  return FALSE;
}

SECURE_RUN_REPLACEABLE
BOOLEAN
RunSecureUpdate (
  IN CONST UINT8  *Image,
  IN UINT32       ImageSize,
  IN CONST UINT8  *EcImage,
  IN UINT32  EcImageSize
  )
{
  INT32  Query;
  INTN   Flashed;
  CHAR16 Text[MESSAGE_STRING2_LENGTH];

  TraceEnter (u"RunSecureUpdate");
  if (gEngineIsAmdProcessor) {
    g_sFunctionalSwitch.SkipRegionCheck = 1;
  }
  ReportOemStatus (OEM_STATUS_SECURE_RUN_START, 0);
  if ((Image != NULL) && IsBiosOnlyImg (Image, ImageSize)) {
    g_sFunctionalSwitch.Bios = 1;
  }
  if (!LoadZapciRegionTable (Image, ImageSize) && g_sFunctionalSwitch.UseBvdtRomMap) {
    PrintError (u"Error: Get BVDT ROM map failed\r\n");
    return FailBeforeFlash (u"RunSecureUpdate (Get BVDT ROM map filed)");
  }
  Query = ProcessQueryCommand ();
  if (Query < 0) {
    TraceExit (u"RunSecureUpdate (Process query command fail)");
    return FALSE;
  }
  if (Query == 1) {
    TraceExit (u"RunSecureUpdate (Process query command success)");
    return TRUE;
  }
  DisableAllCheck ();
  if (!InitialSmi (TRUE)) {
    return FailBeforeFlash (u"RunSecureUpdate (SMI init fail)");
  }
  if (!LoadImage_S (Image, ImageSize, EcImage, EcImageSize)) {
    return FailBeforeFlash (u"RunSecureUpdate (Load image fail)");
  }
  if (!GetNewBiosImage_S (ImageSize)) {
    return FailBeforeFlash (u"RunSecureUpdate (Get new BIOS image fail)");
  }
  if (!HasBvdtInNewImage ()) {
    return FailBeforeFlash (u"RunSecureUpdate (Get new image info fail)");
  }
  if (g_sFunctionalSwitch.PreserveDmiData) {
    SaveSmbiosStructures ();
    RestoreSmbiosStructures (m_pbyNewBiosImage);
  }
  if (!IsHookMode ()) {
    ShowConsoleCursor (FALSE);
  }
  Flashed = FlashROM_S ();
  if (Flashed != 1) {
    ReportOemStatus (OEM_STATUS_SECURE_FLASH_FAILED, 0);
    ReportOemProgress (OEM_PROGRESS_SECURE_FLASH_FAIL);
    TraceExit (u"RunSecureUpdate (Update BIOS fail)");
    return FALSE;
  }
  if (!FunctionsAfterFlash_S ()) {
    TraceExit (u"RunSecureUpdate (Function after flash fail)");
    return FALSE;
  }
  if (g_sFunctionalSwitch.FlashCompletePause) {
    AsciiStrToUnicodeStrS (g_sFunctionalSwitch.MessageString2, Text, MESSAGE_STRING2_LENGTH);
    ConsolePrint (u"under secure:%s\n", Text);
    WaitForKey (NULL);
  }
  SMI_FlashComplete (FALSE);
  TraceExit (u"RunSecureUpdate");
  return TRUE;
}

VOID ResetRbuState (VOID);
VOID ResetPfatState (VOID);
VOID ResetRegionTableState (VOID);

VOID
ResetSecureState (
  VOID
  )
{
  FreeSecureRunImage ();
  ResetRbuState ();
  ResetPfatState ();
  ResetRegionTableState ();
  SetOemSecurePlatform (FALSE);
}
