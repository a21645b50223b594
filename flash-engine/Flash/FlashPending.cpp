/** @file
  Stand-ins for the calls of the second ZAPCI layer (EC, model-check and
  image checks by the BIOS, secure capsule, OEM secure platform, PFAT and
  ROM selection) until it lands, and for the later engine layers the flash
  sequence calls (external ME update, OEM secure flash, PFAT images). Each
  answers as a BIOS that offers nothing. Weak in the host build; left out of
  the module once the second ZAPCI layer is in the tree.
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
FLASH_PENDING BOOLEAN EcForceFlash (VOID) { return FALSE; }
FLASH_PENDING BOOLEAN EcForceFlashWithPercentage (VOID) { return FALSE; }
// The BIOS has no objection unless its layer says otherwise.
FLASH_PENDING BOOLEAN SMI_SkipModelCheckVerify (IN UINT32 BiosSize, IN UINT32 EcImageSize, IN FLASH_BLOCK_ENTRY *Blocks,
                                                IN CONST UINT8 *BiosImage, IN CONST UINT8 *EcImage)
{ (VOID)BiosSize; (VOID)EcImageSize; (VOID)Blocks; (VOID)BiosImage; (VOID)EcImage; return TRUE; }
FLASH_PENDING BOOLEAN SMI_SpecificCheckByBios (IN CONST UINT8 *Image, IN UINT32 ImageSize, IN UINT32 PermissionMask)
{ (VOID)Image; (VOID)ImageSize; (VOID)PermissionMask; return TRUE; }
FLASH_PENDING BOOLEAN IsSecurePlatformCheck (VOID) { return FALSE; }
FLASH_PENDING BOOLEAN SMI_SecureCapsuleFlash (IN VOID *Image, IN UINT32 ImageSize, OUT UINT8 *BiosAnswer)
{ (VOID)Image; (VOID)ImageSize; (VOID)BiosAnswer; return FALSE; }
FLASH_PENDING BOOLEAN IsOemSecurePlatformCheck (VOID) { return FALSE; }
FLASH_PENDING BOOLEAN IsPfatSupport (VOID) { return FALSE; }
FLASH_PENDING BOOLEAN SMI_V5NGetBiosRomIdx (OUT UINT32 *RomCount, OUT INT32 *CurrentRom)
{ (VOID)RomCount; (VOID)CurrentRom; return FALSE; }
FLASH_PENDING BOOLEAN SMI_V5NSetBiosRomIdx (IN UINT32 Index) { (VOID)Index; return FALSE; }
FLASH_PENDING BOOLEAN SMI_OemExtraDataComm (IN UINT8 Type, IN UINT8 Argument, IN UINT32 Value, OUT VOID *Answer OPTIONAL,
                                            IN UINT32 AnswerSize)
{ (VOID)Type; (VOID)Argument; (VOID)Value; (VOID)Answer; (VOID)AnswerSize; return FALSE; }
FLASH_PENDING BOOLEAN SMI_OemExtraDataWrite (IN UINT8 Type, IN CONST VOID *Data, IN UINT32 Size, IN UINT8 Offset)
{ (VOID)Type; (VOID)Data; (VOID)Size; (VOID)Offset; return FALSE; }
