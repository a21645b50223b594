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
// A weak definition gives way at link time to a strong one of the same name; two strong ones would
// clash as duplicate symbols.
#define SECURE_RUN_REPLACEABLE  __attribute__((weak))
#else
#define SECURE_RUN_REPLACEABLE
#endif

/// The secure run's private copy of the BIOS image and its capacity.
STATIC UINT8  *mSecureImage;
// Set back to 0 wherever the buffer is freed or could not be allocated, so that GrowBuffer is not
// handed the size of a buffer that is gone.
STATIC UINTN  mSecureImageCapacity;

UINT8 *
GetSecureRunImage (
  VOID
  )
{
  return mSecureImage;
}

UINTN
GetSecureRunImageCapacity (
  VOID
  )
{
  return mSecureImageCapacity;
}

VOID
FreeSecureRunImage (
  VOID
  )
{
  FreePoolAndClear ((VOID **)&mSecureImage);
  mSecureImageCapacity = 0;
}

// Takes copies of both images, so the caller keeps its own buffers. The EC part is optional: size
// 0 skips it and still succeeds. A failure in the EC part frees the BIOS copy made just before, so
// a failed load of that kind leaves no BIOS image behind. The EC size globals are set before the
// checks and keep their values on failure.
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
    // The EC buffer allocated below has a fixed ENGINE_EC_IMAGE_SIZE bytes, so this check is what
    // keeps the later copy inside it. An image of exactly that size still fits.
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
    // A buffer from an earlier load is used again, which is why it is allocated only when there is
    // none.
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

// Runs after the BIOS flash and relies on EcSize as LoadImage_S left it. Without EC data in the
// package, or with EcSize 0, there is nothing to do and the answer is TRUE. An EcProgressBar
// setting of 1 selects FlashEc, any other value FlashEcWithoutProcess.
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
  // The answer is FALSE in every case, so a caller can report and leave in a single return
  // statement, passing its own exit text as Trace.
  ReportOemStatus (OEM_STATUS_SECURE_RUN_FAILED, 0);
  ReportOemProgress (OEM_PROGRESS_SECURE_RUN_FAILED);
  TraceExit (Trace);
  return FALSE;
}

// Runs the update in a fixed order: region table, query command, SMI set-up, image load, BIOS
// flash, EC flash, completion. Each step uses what the earlier ones left in globals, and the first
// failure ends the run. TRUE means that the update went through or that a query was answered
// without flashing.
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
  // The load stands first in the condition so that it runs whatever the switch says; its failure
  // ends the run only when UseBvdtRomMap is set.
  if (!LoadZapciRegionTable (Image, ImageSize) && g_sFunctionalSwitch.UseBvdtRomMap) {
    PrintError (u"Error: Get BVDT ROM map failed\r\n");
    return FailBeforeFlash (u"RunSecureUpdate (Get BVDT ROM map filed)");
  }
  Query = ProcessQueryCommand ();
  // Three outcomes: negative is a failed query, 1 a query answered in full with nothing left to
  // flash, and any other value lets the update go on.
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
    // The structures are put back into the new image in memory, not into the flash, so this has to
    // happen before FlashROM_S.
    SaveSmbiosStructures ();
    RestoreSmbiosStructures (m_pbyNewBiosImage);
  }
  if (!IsHookMode ()) {
    ShowConsoleCursor (FALSE);
  }
  Flashed = FlashROM_S ();
  // Only 1 counts as success. The hooks get codes 82h and 83h here, which tells a failed flash
  // from a failure before it, where both codes are 81h.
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
  // Comes last, so completion is signalled only when the BIOS and EC steps have both succeeded.
  SMI_FlashComplete (FALSE);
  TraceExit (u"RunSecureUpdate");
  return TRUE;
}

// Declared here because SecureFlash.h does not offer them; each clears state that belongs to
// another source file.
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
