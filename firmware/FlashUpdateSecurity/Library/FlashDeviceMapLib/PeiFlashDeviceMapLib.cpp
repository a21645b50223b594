/** @file
  Lookups in the flash device map, PEI instance: the map's address is read
  through the PEI settings service (64-bit get by token space and token);
  where that service is absent, the fixed address of the variant's images.
  No state: lookups are always allowed.
**/
#include <PiPei.h>
#include <Protocol/PcdProtocols.h>
#include <Library/FlashDeviceMapLib.h>
#include <Library/PeiServicesTablePointerLib.h>

#include "FlashDeviceMapInternal.h"

namespace {
constexpr UINT64  kFdmDefaultBase = (BOARD_VARIANT == 2) ? FLASH_DEVICE_MAP_ADDRESS_V2 : FLASH_DEVICE_MAP_ADDRESS_V1;
}  // namespace

UINT64
FdmInstanceMapBase (
  VOID
  )
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();
  EFI_PEI_PCD_PPI         *Pcd          = NULL;

  if ((PeiServices == NULL) || (*PeiServices == NULL) ||
      EFI_ERROR ((*PeiServices)->LocatePpi (PeiServices, &gEfiPeiPcdPpiGuid, 0, NULL, (VOID **)&Pcd)) || (Pcd == NULL)) {
    return kFdmDefaultBase;
  }
  return Pcd->Get64 (&gPlatformDynamicExTokenSpaceGuid, PCD_FLASH_DEVICE_MAP_BASE_TOKEN);
}

BOOLEAN
FdmInstanceAtRuntime (
  VOID
  )
{
  return FALSE;
}
