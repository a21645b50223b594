/** @file
  First board variant: the table sits at a fixed flash address with a fixed
  size. The flash window is reached through the physical-address seam.
**/
#include <Library/BvdtLib.h>

#if __has_include(<Library/PhysicalAddressLib.h>)
#include <Library/PhysicalAddressLib.h>
#define BVDT_TABLE_POINTER(Address)  ((CONST UINT8 *)PhysicalToPointer ((EFI_PHYSICAL_ADDRESS)(Address)))
#else
#define BVDT_TABLE_POINTER(Address)  ((CONST UINT8 *)(UINTN)(Address))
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

  *Table     = BVDT_TABLE_POINTER (BVDT_V1_ADDRESS);
  *TableSize = BVDT_V1_SIZE;
  return (*Table == NULL) ? EFI_NOT_FOUND : EFI_SUCCESS;
}
