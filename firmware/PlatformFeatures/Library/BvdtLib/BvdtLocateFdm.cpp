/** @file
  Second board variant: the table is the first BVDT region of the flash
  device map, looked up again on every call.
**/
#include <Library/BvdtLib.h>

#if __has_include(<Library/FlashDeviceMapLib.h>)
#include <Library/FlashDeviceMapLib.h>
#define BVDT_HAVE_FLASH_DEVICE_MAP  1
#endif

EFI_STATUS
EFIAPI
BvdtLocateTable (
  OUT CONST UINT8  **Table,
  OUT UINTN        *TableSize
  )
{
  if ((Table == NULL) || (TableSize == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  *Table     = NULL;
  *TableSize = 0;
#ifdef BVDT_HAVE_FLASH_DEVICE_MAP
  VOID  *Address = FdmGetRegionAddress (&gFdmRegionTypeBvdtGuid, 1);
  UINTN Size     = (UINTN)FdmGetRegionSize (&gFdmRegionTypeBvdtGuid, 1);
  if ((Address == NULL) || (Size == 0)) {
    return EFI_NOT_FOUND;
  }

  *Table     = (CONST UINT8 *)Address;
  *TableSize = Size;
  return EFI_SUCCESS;
#else
  //
  // Without the flash device map the region cannot be found.
  //
  return EFI_NOT_FOUND;
#endif
}
