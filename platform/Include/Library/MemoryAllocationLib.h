/** @file
  MemoryAllocationLib: pool and page allocation of the running phase. The
  DXE instance (UefiMemoryAllocationLib) allocates through gBS; pages are
  turned into pointers through PhysicalAddressLib.
**/
#ifndef PLATFORM_LIBRARY_MEMORY_ALLOCATION_LIB_H_
#define PLATFORM_LIBRARY_MEMORY_ALLOCATION_LIB_H_

#include <Base.h>

// Declares the allocators in two groups, whole pages and byte-sized pool, each with variants for
// ordinary, runtime and reserved memory. The variant decides whether the memory outlives boot
// services, so data used after the operating system takes over must not come from the ordinary
// forms. A block goes back through the free function of its own group, and page frees need the
// original page count.
VOID * EFIAPI AllocatePages (IN UINTN Pages);
VOID * EFIAPI AllocateRuntimePages (IN UINTN Pages);
VOID * EFIAPI AllocateReservedPages (IN UINTN Pages);
VOID   EFIAPI FreePages (IN VOID *Buffer, IN UINTN Pages);
// Pair with FreeAlignedPages rather than FreePages.
VOID * EFIAPI AllocateAlignedPages (IN UINTN Pages, IN UINTN Alignment);
VOID * EFIAPI AllocateAlignedRuntimePages (IN UINTN Pages, IN UINTN Alignment);
VOID   EFIAPI FreeAlignedPages (IN VOID *Buffer, IN UINTN Pages);
VOID * EFIAPI AllocatePool (IN UINTN AllocationSize);
VOID * EFIAPI AllocateRuntimePool (IN UINTN AllocationSize);
VOID * EFIAPI AllocateReservedPool (IN UINTN AllocationSize);
VOID * EFIAPI AllocateZeroPool (IN UINTN AllocationSize);
VOID * EFIAPI AllocateRuntimeZeroPool (IN UINTN AllocationSize);
VOID * EFIAPI AllocateReservedZeroPool (IN UINTN AllocationSize);
// Buffer must have AllocationSize readable bytes.
VOID * EFIAPI AllocateCopyPool (IN UINTN AllocationSize, IN CONST VOID *Buffer);
VOID * EFIAPI AllocateRuntimeCopyPool (IN UINTN AllocationSize, IN CONST VOID *Buffer);
VOID * EFIAPI AllocateReservedCopyPool (IN UINTN AllocationSize, IN CONST VOID *Buffer);
// The caller supplies OldSize because a bare pointer doesn't carry it. Growing 64 bytes to 128
// leaves only the first 64 with old contents.
VOID * EFIAPI ReallocatePool (IN UINTN OldSize, IN UINTN NewSize, IN VOID *OldBuffer OPTIONAL);
VOID * EFIAPI ReallocateRuntimePool (IN UINTN OldSize, IN UINTN NewSize, IN VOID *OldBuffer OPTIONAL);
VOID   EFIAPI FreePool (IN VOID *Buffer);

#endif // PLATFORM_LIBRARY_MEMORY_ALLOCATION_LIB_H_
