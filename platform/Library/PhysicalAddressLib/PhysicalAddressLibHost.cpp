/** @file
  Physical-address seam of the host build: the board model's memory map.
**/
#include <Library/PhysicalAddressLib.h>
#include <Host/HostBridge.h>

VOID * EFIAPI PhysicalToPointer (IN EFI_PHYSICAL_ADDRESS Address) { return HostBridgeGet ()->PhysicalToPointer (Address, 1); }
VOID * EFIAPI PhysicalRangeToPointer (IN EFI_PHYSICAL_ADDRESS Address, IN UINT64 Length) { return HostBridgeGet ()->PhysicalToPointer (Address, Length); }
EFI_PHYSICAL_ADDRESS EFIAPI PointerToPhysical (IN CONST VOID *Pointer) { return HostBridgeGet ()->PointerToPhysical (Pointer); }
