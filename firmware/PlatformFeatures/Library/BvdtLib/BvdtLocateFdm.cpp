/** @file
  Second board variant: the table is the first BVDT region of the flash
  device map, looked up again on every call.
**/
#include <Library/BvdtLib.h>
#include <Library/FlashDeviceMapLib.h>
#include <Library/PhysicalAddressLib.h>

EFI_STATUS
EFIAPI
BvdtLocateTable (
  OUT CONST UINT8  **Table,
  OUT UINTN        *TableSize
  )
{
  UINT64  Address;
  UINT64  Size;

  if ((Table == NULL) || (TableSize == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  *Table     = NULL;
  *TableSize = 0;
  if (EFI_ERROR (FdmGetRegion (&gFdmRegionTypeBvdtGuid, 1, &Address, &Size)) || (Address == 0) || (Size == 0)) {
    return EFI_NOT_FOUND;
  }

  *Table     = (CONST UINT8 *)PhysicalRangeToPointer (Address, Size);
  *TableSize = (UINTN)Size;
  return EFI_SUCCESS;
}
