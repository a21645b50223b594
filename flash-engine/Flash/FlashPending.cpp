/** @file
  Stand-ins for the calls of the second ZAPCI layer (EC, model-check and
  image checks by the BIOS) until it lands. Weak in the host build.
**/
#include <Uefi.h>
#include "FlashEngineFlash.h"

#if defined(PLATFORM_HOST_BUILD)
#define FLASH_PENDING  __attribute__((weak))
#else
#define FLASH_PENDING
#endif

// No EC part: every EC size is refused.
FLASH_PENDING INT32 SMI_EcIsSupport (IN UINT32 EcFileSize) { (VOID)EcFileSize; return -1; }
// The BIOS has no objection unless its layer says otherwise.
FLASH_PENDING BOOLEAN SMI_SkipModelCheckVerify (IN UINT32 BiosSize, IN UINT32 EcImageSize, IN FLASH_BLOCK_ENTRY *Blocks,
                                                IN CONST UINT8 *BiosImage, IN CONST UINT8 *EcImage)
{ (VOID)BiosSize; (VOID)EcImageSize; (VOID)Blocks; (VOID)BiosImage; (VOID)EcImage; return TRUE; }
FLASH_PENDING BOOLEAN SMI_SpecificCheckByBios (IN CONST UINT8 *Image, IN UINT32 ImageSize, IN UINT32 PermissionMask)
{ (VOID)Image; (VOID)ImageSize; (VOID)PermissionMask; return TRUE; }
