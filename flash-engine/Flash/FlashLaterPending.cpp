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

// No external ME update requested: nothing to do.
FLASH_LATER_PENDING BOOLEAN ProcUpdOemME_extern (VOID) { return TRUE; }
FLASH_LATER_PENDING BOOLEAN RunOemSecureFlash (IN CONST UINT8 *Image, IN UINT32 Size, OUT BOOLEAN *ContinueAnyway)
{ (VOID)Image; (VOID)Size; if (ContinueAnyway != NULL) { *ContinueAnyway = FALSE; } return FALSE; }
FLASH_LATER_PENDING BOOLEAN IsPfatImage (IN CONST UINT8 *Image, IN UINT32 Size, OUT BOOLEAN *Valid)
{ (VOID)Image; (VOID)Size; if (Valid != NULL) { *Valid = FALSE; } return FALSE; }
FLASH_LATER_PENDING UINT32 RunPfatFlash (IN CONST UINT8 *Image, IN UINT32 Size, OUT UINT64 *ErrorCode)
{ (VOID)Image; (VOID)Size; if (ErrorCode != NULL) { *ErrorCode = 0; } return 1; }
