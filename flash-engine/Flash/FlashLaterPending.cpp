/** @file
  Stand-ins for the later engine layers the flash sequence calls: the
  external ME update through the shell, the OEM secure flash, PFAT images
  and the BIOS-version ROM map. Weak in the host build.
**/
#include <Uefi.h>
#include "FlashEngineFlash.h"

#if defined(PLATFORM_HOST_BUILD)
#define FLASH_LATER_PENDING  __attribute__((weak))
#else
#define FLASH_LATER_PENDING
#endif

FLASH_LATER_PENDING BOOLEAN RunOemSecureFlash (IN CONST UINT8 *Image, IN UINT32 Size, OUT BOOLEAN *ContinueAnyway)
{ (VOID)Image; (VOID)Size; if (ContinueAnyway != NULL) { *ContinueAnyway = FALSE; } return FALSE; }
FLASH_LATER_PENDING BOOLEAN IsPfatImage (IN CONST UINT8 *Image, IN UINT32 Size, OUT BOOLEAN *Valid)
{ (VOID)Image; (VOID)Size; if (Valid != NULL) { *Valid = FALSE; } return FALSE; }
FLASH_LATER_PENDING UINT32 RunPfatFlash (IN CONST UINT8 *Image, IN UINT32 Size, OUT UINT64 *ErrorCode)
{ (VOID)Image; (VOID)Size; if (ErrorCode != NULL) { *ErrorCode = 0; } return 1; }
// "$RBU" images: only the signature is told apart until the secure layer lands.
FLASH_LATER_PENDING BOOLEAN ParseRbuHeader (IN CONST UINT8 *Image, IN UINT32 ImageSize, OUT UINT32 *BiosOffset, OUT UINT32 *BiosSize)
{ *BiosOffset = 0; *BiosSize = ImageSize; return (BOOLEAN)((Image != NULL) && (ImageSize >= 4) && (Image[0] == '$') && (Image[1] == 'R') && (Image[2] == 'B') && (Image[3] == 'U')); }
FLASH_LATER_PENDING VOID SetRbuImageFlag (IN BOOLEAN Value) { (VOID)Value; }
