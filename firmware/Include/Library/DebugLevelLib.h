/** @file
  The platform's choice of the debug print mask, shared by every build of the
  print-level library and by the debug-mask PEIM.
**/
#ifndef FIRMWARE_DEBUG_LEVEL_LIB_H_
#define FIRMWARE_DEBUG_LEVEL_LIB_H_

#include <Guid/DebugMask.h>

/// Setup selector (byte 4007 of "Setup") to mask:
/// 0 default, 1 0x40, 2 0x80000000, 3 0x2, 4 0xFFFFFFCF, other 0x40000000.
UINT32 EFIAPI DebugLevelToPrintMask (IN UINT8 Selector);

/// "DebugMessageConfig" to mask. Custom == 0: the preset as above, except
/// that a preset above 4 gives 0 and preset 0 gives DefaultMask; Custom != 0:
/// the OR of the levels whose enable byte is non-zero. NULL gives DefaultMask.
UINT32 EFIAPI DebugMessageConfigToPrintMask (IN CONST DEBUG_MESSAGE_CONFIG *Config, IN UINT32 DefaultMask);

/// Mask of a DEBUG_MASK_HOB when the HOB is well formed (length 32, our
/// name); FALSE otherwise.
BOOLEAN EFIAPI DebugMaskFromHob (IN CONST VOID *GuidHob, OUT UINT32 *Mask);

/// Walks a HOB list for the first GUID HOB named gDebugMaskHobGuid and takes
/// its mask when that HOB is well formed. The walk stops at the end HOB, at a
/// HOB shorter than its header and after DEBUG_MASK_HOB_WALK_LIMIT HOBs, so a
/// damaged list cannot run it away.
BOOLEAN EFIAPI DebugMaskFindInHobList (IN CONST VOID *HobList, OUT UINT32 *Mask);

#define DEBUG_MASK_HOB_WALK_LIMIT  0x10000

///
/// EFI_NOT_AVAILABLE_YET: the variable service is not installed yet.
///
#ifndef EFI_NOT_AVAILABLE_YET
#define EFI_NOT_AVAILABLE_YET  ((EFI_STATUS)(MAX_BIT | (MAX_BIT >> 2) | 2))
#endif

#endif // FIRMWARE_DEBUG_LEVEL_LIB_H_
