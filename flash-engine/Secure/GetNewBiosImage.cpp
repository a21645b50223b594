/** @file
  The current engine's check of the BIOS image of the secure run (the
  run's private copy through the new-image check, the BIOS's own check and
  the platform rules). The earlier engine has its own.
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

#define SPECIFIC_CHECK_PERMISSION  1

BOOLEAN
GetNewBiosImage_S (
  IN UINT32  ImageSize
  )
{
  UINT8  *SecureImage;

  TraceEnter (u"GetNewBiosImage_S");
  GetKorvelCommandFromVariable ();
  SecureImage = GetSecureRunImage ();
  if ((SecureImage == NULL) || (ImageSize > GetSecureRunImageCapacity ()) || !NewROMFileCheck (RomSize, ImageSize, SecureImage)) {
    TraceExit (u"GetNewBiosImage_S (New rom file check fail)");
    return FALSE;
  }
  if (!CheckImageLayout (m_pbyNewBiosImage, RomSize)) {
    TraceExit (u"GetNewBiosImage_S (image layout does not match the board)");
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
