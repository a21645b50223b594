// Test doubles of the second ZAPCI layer's secure-capsule and ROM-selection
// calls and of the secure-platform answers, for the branch tests of the
// flash sequence. Built only while that layer is not in the tree.
#include "SecondLayerDoubles.h"

namespace flash_test {
SecondLayer gSecondLayer;
}

using flash_test::gSecondLayer;

BOOLEAN IsSecureFlashPlatform (VOID) { return gSecondLayer.SecurePlatform ? TRUE : FALSE; }
BOOLEAN IsSecurePlatformCheck (VOID) { return gSecondLayer.SecurePlatform ? TRUE : FALSE; }

BOOLEAN
SMI_SecureCapsuleFlash (IN VOID *Image, IN UINT32 ImageSize, OUT UINT8 *BiosAnswer)
{
  gSecondLayer.CapsuleCalls.push_back ({ Image, ImageSize });
  *BiosAnswer = gSecondLayer.CapsuleAction;
  return gSecondLayer.CapsuleAccepts ? TRUE : FALSE;
}

BOOLEAN
SMI_V5NGetBiosRomIdx (OUT UINT32 *RomCount, OUT INT32 *CurrentRom)
{
  *RomCount   = 2;
  *CurrentRom = gSecondLayer.CurrentRom;
  return TRUE;
}

BOOLEAN
SMI_V5NSetBiosRomIdx (IN UINT32 Index)
{
  gSecondLayer.RomSwitches.push_back (Index);
  return TRUE;
}

BOOLEAN
SMI_SpecificCheckByBios (IN CONST UINT8 *, IN UINT32, IN UINT32)
{
  gSecondLayer.ImageChecks++;
  return gSecondLayer.ImageCheckAccepts ? TRUE : FALSE;
}

BOOLEAN
SMI_SkipModelCheckVerify (IN UINT32, IN UINT32, IN FLASH_BLOCK_ENTRY *, IN CONST UINT8 *, IN CONST UINT8 *)
{
  gSecondLayer.ModelChecks++;
  return gSecondLayer.ModelCheckAccepts ? TRUE : FALSE;
}

BOOLEAN
SMI_OemExtraDataComm (IN UINT8 Type, IN UINT8, IN UINT32 Value, OUT VOID *, IN UINT32)
{
  gSecondLayer.ExtraComms.push_back ({ Type, Value });
  return TRUE;
}

BOOLEAN
SMI_OemExtraDataWrite (IN UINT8 Type, IN CONST VOID *, IN UINT32, IN UINT8 Offset)
{
  gSecondLayer.ExtraWrites.push_back ({ Type, Offset });
  return TRUE;
}
