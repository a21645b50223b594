/** @file
  What each instance of the flash device map lookups supplies to the shared
  lookups, and the helpers they share.
**/
#ifndef FLASH_DEVICE_MAP_INTERNAL_H_
#define FLASH_DEVICE_MAP_INTERNAL_H_

#include <FlashDeviceMap.h>

/// Address of the map (0: no map).
UINT64     FdmInstanceMapBase (VOID);
/// TRUE once lookups must be refused (boot-service instance after ExitBootServices).
BOOLEAN    FdmInstanceAtRuntime (VOID);
/// Number of visible entries of a validated map.
EFI_STATUS FdmCountVisibleEntries (OUT UINT8 *Count);

#endif // FLASH_DEVICE_MAP_INTERNAL_H_
