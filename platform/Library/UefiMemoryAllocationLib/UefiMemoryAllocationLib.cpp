/** @file
  MemoryAllocationLib over the boot services. Pages come back as physical
  addresses and become pointers through the physical-address seam.
**/
#include <Library/MemoryAllocationLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PhysicalAddressLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

// Page requests of every memory type end here or in the aligned variant, which differ from the
// pool helpers in getting a physical address that must be turned into a pointer. The public
// functions below only choose the memory type. gBS must be set before any of them is called. Zero
// pages, or a refusal by the boot services, gives NULL.
VOID *
InternalAllocatePages (EFI_MEMORY_TYPE MemoryType, UINTN Pages)
{
  if (Pages == 0) {
    return NULL;
  }
  EFI_PHYSICAL_ADDRESS  Memory = 0;
  if (EFI_ERROR (gBS->AllocatePages (AllocateAnyPages, MemoryType, Pages, &Memory))) {
    return NULL;
  }
  return PhysicalRangeToPointer (Memory, EFI_PAGES_TO_SIZE ((UINT64)Pages));
}

// Gets alignment by allocating too much and giving back the ends. For 2 pages at 0x10000 it asks
// for 2 + 16 = 18; if they start at 0x1003000, the aligned address is 0x1010000, so 13 pages are
// freed in front and 3 behind.
VOID *
InternalAllocateAlignedPages (EFI_MEMORY_TYPE MemoryType, UINTN Pages, UINTN Alignment)
{
  // The bit test rejects an alignment that is not a power of two. Zero passes it and is handled as
  // page alignment below.
  if ((Pages == 0) || ((Alignment & (Alignment - 1)) != 0)) {
    return NULL;
  }
  // The boot services hand out whole, page-aligned pages, so smaller alignments need no extra
  // work.
  if (Alignment <= EFI_PAGE_SIZE) {
    return InternalAllocatePages (MemoryType, Pages);
  }
  UINTN  AlignmentPages = EFI_SIZE_TO_PAGES (Alignment);
  UINTN  RealPages      = Pages + AlignmentPages;
  // RealPages can only be this small if the addition wrapped.
  if (RealPages <= Pages) {
    return NULL;
  }
  EFI_PHYSICAL_ADDRESS  Memory = 0;
  if (EFI_ERROR (gBS->AllocatePages (AllocateAnyPages, MemoryType, RealPages, &Memory))) {
    return NULL;
  }
  // Rounds up to the next multiple; the mask works only because Alignment is a power of two.
  EFI_PHYSICAL_ADDRESS  Aligned = (Memory + Alignment - 1) & ~((EFI_PHYSICAL_ADDRESS)Alignment - 1);
  UINTN                 Head    = (UINTN)EFI_SIZE_TO_PAGES (Aligned - Memory);
  if (Head != 0) {
    gBS->FreePages (Memory, Head);
  }
  // Memory is page-aligned, so Head is at most AlignmentPages - 1 and this subtraction cannot go
  // below zero.
  UINTN  Tail = RealPages - Pages - Head;
  if (Tail != 0) {
    gBS->FreePages (Aligned + EFI_PAGES_TO_SIZE ((UINT64)Pages), Tail);
  }
  // The surplus is already gone, so the caller frees exactly Pages pages from this pointer.
  return PhysicalRangeToPointer (Aligned, EFI_PAGES_TO_SIZE ((UINT64)Pages));
}

// The contents are left as they come; callers that need zeros use the zeroing variant.
VOID *
InternalAllocatePool (EFI_MEMORY_TYPE PoolType, UINTN AllocationSize)
{
  VOID  *Memory = NULL;
  if (EFI_ERROR (gBS->AllocatePool (PoolType, AllocationSize, &Memory))) {
    return NULL;
  }
  return Memory;
}

VOID *
InternalAllocateZeroPool (EFI_MEMORY_TYPE PoolType, UINTN AllocationSize)
{
  VOID  *Memory = InternalAllocatePool (PoolType, AllocationSize);
  if (Memory != NULL) {
    ZeroMem (Memory, AllocationSize);
  }
  return Memory;
}

// Buffer must hold at least AllocationSize readable bytes, as that many are copied. A NULL Buffer
// is refused before anything is allocated.
VOID *
InternalAllocateCopyPool (EFI_MEMORY_TYPE PoolType, UINTN AllocationSize, const VOID *Buffer)
{
  if (Buffer == NULL) {
    return NULL;
  }
  VOID  *Memory = InternalAllocatePool (PoolType, AllocationSize);
  if (Memory != NULL) {
    CopyMem (Memory, Buffer, AllocationSize);
  }
  return Memory;
}

// Always moves to a new block. Growing from 16 to 64 bytes copies 16 and leaves the other 48 zero.
// With a NULL OldBuffer it is a plain zeroed allocation. If the allocation fails, NULL is returned
// and OldBuffer stays valid and the caller's to free.
VOID *
InternalReallocatePool (EFI_MEMORY_TYPE PoolType, UINTN OldSize, UINTN NewSize, VOID *OldBuffer)
{
  VOID  *NewBuffer = InternalAllocateZeroPool (PoolType, NewSize);
  if ((NewBuffer != NULL) && (OldBuffer != NULL)) {
    // The smaller size bounds the copy: shrinking must not write past the new block, and growing
    // must not read past the old one.
    CopyMem (NewBuffer, OldBuffer, MIN (OldSize, NewSize));
    gBS->FreePool (OldBuffer);
  }
  return NewBuffer;
}

}  // namespace

// The memory type decides how long a block lasts: boot services data may be reclaimed by the
// operating system after ExitBootServices, while runtime and reserved memory is kept.
VOID * EFIAPI AllocatePages (IN UINTN Pages) { return InternalAllocatePages (EfiBootServicesData, Pages); }
VOID * EFIAPI AllocateRuntimePages (IN UINTN Pages) { return InternalAllocatePages (EfiRuntimeServicesData, Pages); }
VOID * EFIAPI AllocateReservedPages (IN UINTN Pages) { return InternalAllocatePages (EfiReservedMemoryType, Pages); }

// The boot services free by physical address, so the pointer is converted back. Pages must be the
// count that was allocated; NULL or zero pages does nothing.
VOID EFIAPI FreePages (IN VOID *Buffer, IN UINTN Pages)
{
  if ((Buffer != NULL) && (Pages != 0)) {
    gBS->FreePages (PointerToPhysical (Buffer), Pages);
  }
}

VOID * EFIAPI AllocateAlignedPages (IN UINTN Pages, IN UINTN Alignment) { return InternalAllocateAlignedPages (EfiBootServicesData, Pages, Alignment); }
VOID * EFIAPI AllocateAlignedRuntimePages (IN UINTN Pages, IN UINTN Alignment) { return InternalAllocateAlignedPages (EfiRuntimeServicesData, Pages, Alignment); }
// Aligned blocks need no separate bookkeeping, because the allocation already gave back its
// surplus pages.
VOID EFIAPI FreeAlignedPages (IN VOID *Buffer, IN UINTN Pages) { FreePages (Buffer, Pages); }

// Pool blocks of all three memory types are released by the same FreePool, which takes neither
// size nor type.
VOID * EFIAPI AllocatePool (IN UINTN AllocationSize) { return InternalAllocatePool (EfiBootServicesData, AllocationSize); }
VOID * EFIAPI AllocateRuntimePool (IN UINTN AllocationSize) { return InternalAllocatePool (EfiRuntimeServicesData, AllocationSize); }
VOID * EFIAPI AllocateReservedPool (IN UINTN AllocationSize) { return InternalAllocatePool (EfiReservedMemoryType, AllocationSize); }
VOID * EFIAPI AllocateZeroPool (IN UINTN AllocationSize) { return InternalAllocateZeroPool (EfiBootServicesData, AllocationSize); }
VOID * EFIAPI AllocateRuntimeZeroPool (IN UINTN AllocationSize) { return InternalAllocateZeroPool (EfiRuntimeServicesData, AllocationSize); }
VOID * EFIAPI AllocateReservedZeroPool (IN UINTN AllocationSize) { return InternalAllocateZeroPool (EfiReservedMemoryType, AllocationSize); }
VOID * EFIAPI AllocateCopyPool (IN UINTN AllocationSize, IN CONST VOID *Buffer) { return InternalAllocateCopyPool (EfiBootServicesData, AllocationSize, Buffer); }
VOID * EFIAPI AllocateRuntimeCopyPool (IN UINTN AllocationSize, IN CONST VOID *Buffer) { return InternalAllocateCopyPool (EfiRuntimeServicesData, AllocationSize, Buffer); }
VOID * EFIAPI AllocateReservedCopyPool (IN UINTN AllocationSize, IN CONST VOID *Buffer) { return InternalAllocateCopyPool (EfiReservedMemoryType, AllocationSize, Buffer); }
// OldSize comes from the caller, since the block's size is not looked up; it must not exceed the
// real size of OldBuffer.
VOID * EFIAPI ReallocatePool (IN UINTN OldSize, IN UINTN NewSize, IN VOID *OldBuffer) { return InternalReallocatePool (EfiBootServicesData, OldSize, NewSize, OldBuffer); }
VOID * EFIAPI ReallocateRuntimePool (IN UINTN OldSize, IN UINTN NewSize, IN VOID *OldBuffer) { return InternalReallocatePool (EfiRuntimeServicesData, OldSize, NewSize, OldBuffer); }

VOID EFIAPI FreePool (IN VOID *Buffer)
{
  // NULL is accepted, so cleanup code can free a pointer that was never filled in.
  if (Buffer != NULL) {
    gBS->FreePool (Buffer);
  }
}
