/** @file
  Shared pieces of the ZAPCI layer's sources.
**/
#ifndef FLASH_ENGINE_ZAPCI_INTERNAL_H_
#define FLASH_ENGINE_ZAPCI_INTERNAL_H_

#include <Uefi.h>
#include "EngineHelpers.h"

//
// Entries that the engine's unit tests of other layers put their own
// doubles in place of: weak in the host build only.
//
#if defined(PLATFORM_HOST_BUILD)
#define ZAPCI_REPLACEABLE  __attribute__((weak))
#else
#define ZAPCI_REPLACEABLE
#endif

/// A ZAPCI buffer of Size bytes below 4 GiB (or the BIOS command buffer).
BOOLEAN ZapciAllocate (IN UINTN Size, OUT SMI_BUFFER *Buffer, OUT UINT32 *Address);
/// Host pointer of a buffer handed to the BIOS.
UINT8   *ZapciPointer (IN UINT32 Address, IN UINTN Length);

VOID    ResetZapciSetupState (VOID);
VOID    ResetZapciQueryState (VOID);

#endif
