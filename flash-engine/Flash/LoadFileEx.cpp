/** @file
  The current engine's load-and-check of a new image on the normal path:
  PFAT size, the new-image check, the BIOS's own check, the EC size and the
  platform rules. The earlier engine has its own load-and-check.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PrintLib.h>
#include <Library/MemoryAllocationLib.h>

#include "FlashEngine.h"
#include "EngineHelpers.h"
#include "EngineLog.h"
#include "EnginePackage.h"
#include "ZapciInternal.h"
#include "FlashEngineFlash.h"


BOOLEAN
LoadFileEx (
  IN CONST UINT8  *Image,
  IN UINT32       ImageSize
  )
{
  INTN    Result;
  UINT32  Size;
  UINT32  HdrOffset;
  UINT32  CerOffset;
  BOOLEAN Valid;

  TraceEnter (u"LoadFileEx");
  // A PFAT image is checked by the BIOS size its header gives.
  Size  = ImageSize;
  Valid = FALSE;
  if (IsPfatImage (Image, ImageSize, &HdrOffset, &CerOffset, &Valid)) {
    if (!Valid || !GetPfatBiosSize (Image, ImageSize, &Size)) {
      TraceExit (u"LoadFileEx (PFAT image not valid)");
      return FALSE;
    }
  }
  if (!NewROMFileCheck (RomSize, Size, Image)) {
    TraceExit (u"LoadFileEx (NewROMFileCheck fail)");
    return FALSE;
  }
  // The other board variant's image carries the same model name: its layout
  // is what tells it apart, before anything is written.
  if (!CheckImageLayout (m_pbyNewBiosImage, RomSize)) {
    TraceExit (u"LoadFileEx (image layout does not match the board)");
    return FALSE;
  }
  if (!SMI_SpecificCheckByBios (m_pbyNewBiosImage, RomSize, 1)) {
    TraceExit (u"LoadFileEx (SpecificCheckByBios fail)");
    return FALSE;
  }
  if ((g_sFunctionalSwitch.ZAPCIVersion >= 0x1806) &&
      (g_sFunctionalSwitch.UpdateEcWithBiosAndPercentage || g_sFunctionalSwitch.UpdateEcWithBios) &&
      ((UINT32)SMI_EcIsSupport (gEcImageSize) == 0xFFFFFFFFU)) {
    TraceExit (u"LoadFileEx (Check EC size fail)");
    return FALSE;
  }
  Result = CheckNewRomFVPlatformInfo (m_pbyNewBiosImage, RomSize, g_sFunctionalSwitch.ZAPCIVersion,
                                      g_sCurrentPlatformInfo.ModelName, g_sCurrentPlatformInfo.Version,
                                      &g_sFunctionalSwitch);
  if (Result < 0) {
    TraceExit (u"LoadFileEx (CheckNewRomFVPlatformInfo fail)");
    return FALSE;
  }
  TraceExit (u"LoadFileEx");
  return TRUE;
}
