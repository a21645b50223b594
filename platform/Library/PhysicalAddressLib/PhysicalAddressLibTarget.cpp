/** @file
  Physical-address seam of the target build: memory is identity-mapped.
**/
#include <Library/PhysicalAddressLib.h>

VOID * EFIAPI PhysicalToPointer (IN EFI_PHYSICAL_ADDRESS Address) { return (VOID *)(UINTN)Address; }
VOID * EFIAPI PhysicalRangeToPointer (IN EFI_PHYSICAL_ADDRESS Address, IN UINT64 Length) { (VOID)Length; return (VOID *)(UINTN)Address; }
EFI_PHYSICAL_ADDRESS EFIAPI PointerToPhysical (IN CONST VOID *Pointer) { return (EFI_PHYSICAL_ADDRESS)(UINTN)Pointer; }
