/** @file
  The one seam between physical addresses and pointers.

  Firmware code never casts a physical address to a pointer or back: it calls
  these. In the target build they are casts (memory is identity-mapped). In
  the host build they ask the board model, which stops the run with a report
  naming the address when it is not plain memory (unmapped, MMIO, straddling
  two ranges) or when a pointer lies outside the simulated memory (a stack or
  global buffer wrongly handed out as a physical address).
**/
#ifndef PLATFORM_LIBRARY_PHYSICAL_ADDRESS_LIB_H_
#define PLATFORM_LIBRARY_PHYSICAL_ADDRESS_LIB_H_

#include <Base.h>

/// Pointer for the byte at Address.
VOID *                EFIAPI PhysicalToPointer (IN EFI_PHYSICAL_ADDRESS Address);

/// Pointer for [Address, Address + Length): the whole range must be plain memory.
VOID *                EFIAPI PhysicalRangeToPointer (IN EFI_PHYSICAL_ADDRESS Address, IN UINT64 Length);

/// Physical address of the memory Pointer points at.
EFI_PHYSICAL_ADDRESS  EFIAPI PointerToPhysical (IN CONST VOID *Pointer);

#endif // PLATFORM_LIBRARY_PHYSICAL_ADDRESS_LIB_H_
