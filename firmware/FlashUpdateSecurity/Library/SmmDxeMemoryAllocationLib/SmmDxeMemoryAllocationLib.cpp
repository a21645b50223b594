/** @file
  Memory allocation for images loaded both as DXE drivers and as SMM
  drivers: from SMRAM when the image runs in SMM, from boot services
  otherwise. FreePool returns a buffer to SMM pool only when it lies inside
  an SMRAM range, so buffers handed in from outside are freed where they
  came from.
**/
#include <PiSmm.h>
#include <Protocol/SmmAccess2.h>
#include <Protocol/SmmBase2.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/PhysicalAddressLib.h>
#include <Library/SmmDxeMemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

// Selects the allocator for the whole library: non-NULL sends allocations to the SMM services,
// NULL to boot services. Set by the constructor only when the image runs in SMM.
EFI_SMM_SYSTEM_TABLE2  *mAllocSmst = NULL;
// Owned by the library: allocated from SMM pool by the constructor, read by BufferIsInSmram and
// released by the destructor.
EFI_SMRAM_DESCRIPTOR   *mSmramRanges = NULL;
UINTN                  mSmramRangeCount = 0;

// Common path of the pool allocators. PoolType counts only outside SMM; any failure becomes NULL.
VOID *
InternalAllocatePool (
  IN EFI_MEMORY_TYPE  PoolType,
  IN UINTN            Size
  )
{
  VOID        *Buffer = NULL;
  EFI_STATUS  Status;

  if (mAllocSmst != NULL) {
    // SMRAM pool is always of the runtime data kind.
    Status = mAllocSmst->SmmAllocatePool (EfiRuntimeServicesData, Size, &Buffer);
  } else {
    Status = gBS->AllocatePool (PoolType, Size, &Buffer);
  }
  return EFI_ERROR (Status) ? NULL : Buffer;
}

VOID *
InternalAllocatePages (
  IN EFI_MEMORY_TYPE  MemoryType,
  IN UINTN            Pages
  )
{
  EFI_PHYSICAL_ADDRESS  Memory = 0;
  EFI_STATUS            Status;

  // A request for zero pages gives NULL without reaching either allocator, and FreePages ignores
  // that pair in turn.
  if (Pages == 0) {
    return NULL;
  }
  if (mAllocSmst != NULL) {
    Status = mAllocSmst->SmmAllocatePages (AllocateAnyPages, EfiRuntimeServicesData, Pages, &Memory);
  } else {
    Status = gBS->AllocatePages (AllocateAnyPages, MemoryType, Pages, &Memory);
  }
  // The page count is widened before it is turned into bytes: 0x100000 pages are 0x100000000
  // bytes, which a 32-bit UINTN cannot hold.
  return EFI_ERROR (Status) ? NULL : PhysicalRangeToPointer (Memory, EFI_PAGES_TO_SIZE ((UINT64)Pages));
}

VOID *
InternalZero (VOID *Buffer, UINTN Size)
{
  // ZeroMem returns the buffer it was given, so the allocation passes straight through, and a
  // failed one stays NULL. InternalCopy relies on CopyMem in the same way.
  return (Buffer == NULL) ? NULL : ZeroMem (Buffer, Size);
}

VOID *
InternalCopy (VOID *Buffer, UINTN Size, CONST VOID *Source)
{
  return (Buffer == NULL) ? NULL : CopyMem (Buffer, Source, Size);
}

// Always moves to a new buffer, even when shrinking. Growing from 16 to 64 bytes copies 16 and
// leaves 48 zero; shrinking from 64 to 16 copies only 16. A NULL OldBuffer makes it a zeroed
// allocation.
VOID *
InternalReallocate (EFI_MEMORY_TYPE Type, UINTN OldSize, UINTN NewSize, VOID *OldBuffer)
{
  VOID  *NewBuffer = InternalAllocatePool (Type, NewSize);
  if (NewBuffer == NULL) {
    // The old buffer is neither freed nor changed on failure, so the caller still owns it.
    return NULL;
  }
  ZeroMem (NewBuffer, NewSize);
  if (OldBuffer != NULL) {
    CopyMem (NewBuffer, OldBuffer, (OldSize < NewSize) ? OldSize : NewSize);
    // FreePool picks the owner by address, so the old buffer may come from a different allocator
    // than the new one. OldBuffer must not be used after this.
    FreePool (OldBuffer);
  }
  return NewBuffer;
}

}  // namespace

// Decides for FreePool and FreePages which allocator gets a buffer back. Only the start address is
// tested, not the buffer's length.
BOOLEAN
EFIAPI
BufferIsInSmram (
  IN CONST VOID  *Buffer
  )
{
  // Outside SMM no ranges are loaded, so the answer is FALSE and buffers go back to boot services.
  if ((mAllocSmst == NULL) || (mSmramRanges == NULL) || (Buffer == NULL)) {
    return FALSE;
  }
  EFI_PHYSICAL_ADDRESS  Address = PointerToPhysical (Buffer);
  for (UINTN Index = 0; Index < mSmramRangeCount; Index++) {
    // The end is exclusive: a range at 0x7F000000 of 0x800000 bytes includes 0x7F7FFFFF but not
    // 0x7F800000.
    if ((Address >= mSmramRanges[Index].CpuStart) &&
        (Address < mSmramRanges[Index].CpuStart + mSmramRanges[Index].PhysicalSize)) {
      return TRUE;
    }
  }
  return FALSE;
}

// In SMM the requested type has no effect, so the boot, runtime and reserved variants below all
// draw on the same SMM pool.
VOID * EFIAPI AllocatePoolOfType (IN EFI_MEMORY_TYPE PoolType, IN UINTN AllocationSize) { return InternalAllocatePool (PoolType, AllocationSize); }
VOID * EFIAPI AllocatePool (IN UINTN AllocationSize) { return InternalAllocatePool (EfiBootServicesData, AllocationSize); }
VOID * EFIAPI AllocateRuntimePool (IN UINTN AllocationSize) { return InternalAllocatePool (EfiRuntimeServicesData, AllocationSize); }
VOID * EFIAPI AllocateReservedPool (IN UINTN AllocationSize) { return InternalAllocatePool (EfiReservedMemoryType, AllocationSize); }
VOID * EFIAPI AllocateZeroPool (IN UINTN AllocationSize) { return InternalZero (AllocatePool (AllocationSize), AllocationSize); }
VOID * EFIAPI AllocateRuntimeZeroPool (IN UINTN AllocationSize) { return InternalZero (AllocateRuntimePool (AllocationSize), AllocationSize); }
VOID * EFIAPI AllocateReservedZeroPool (IN UINTN AllocationSize) { return InternalZero (AllocateReservedPool (AllocationSize), AllocationSize); }
// Reads AllocationSize bytes from the source, so the source must be at least that long.
VOID * EFIAPI AllocateCopyPool (IN UINTN AllocationSize, IN CONST VOID *Buffer) { return InternalCopy (AllocatePool (AllocationSize), AllocationSize, Buffer); }
VOID * EFIAPI AllocateRuntimeCopyPool (IN UINTN AllocationSize, IN CONST VOID *Buffer) { return InternalCopy (AllocateRuntimePool (AllocationSize), AllocationSize, Buffer); }
VOID * EFIAPI AllocateReservedCopyPool (IN UINTN AllocationSize, IN CONST VOID *Buffer) { return InternalCopy (AllocateReservedPool (AllocationSize), AllocationSize, Buffer); }
// OldSize must not exceed the real size of OldBuffer, since up to that many bytes are read from
// it.
VOID * EFIAPI ReallocatePool (IN UINTN OldSize, IN UINTN NewSize, IN VOID *OldBuffer OPTIONAL) { return InternalReallocate (EfiBootServicesData, OldSize, NewSize, OldBuffer); }
VOID * EFIAPI ReallocateRuntimePool (IN UINTN OldSize, IN UINTN NewSize, IN VOID *OldBuffer OPTIONAL) { return InternalReallocate (EfiRuntimeServicesData, OldSize, NewSize, OldBuffer); }

VOID
EFIAPI
FreePool (
  IN VOID  *Buffer
  )
{
  if (Buffer == NULL) {
    return;
  }
  EFI_STATUS  Status;
  // A TRUE answer implies that mAllocSmst is set, so it needs no check of its own here or in
  // FreePages.
  if (BufferIsInSmram (Buffer)) {
    Status = mAllocSmst->SmmFreePool (Buffer);
  } else {
    Status = gBS->FreePool (Buffer);
  }
  ASSERT_EFI_ERROR (Status);
}

VOID * EFIAPI AllocatePages (IN UINTN Pages) { return InternalAllocatePages (EfiBootServicesData, Pages); }
VOID * EFIAPI AllocateRuntimePages (IN UINTN Pages) { return InternalAllocatePages (EfiRuntimeServicesData, Pages); }
VOID * EFIAPI AllocateReservedPages (IN UINTN Pages) { return InternalAllocatePages (EfiReservedMemoryType, Pages); }

VOID
EFIAPI
FreePages (
  IN VOID   *Buffer,
  IN UINTN  Pages
  )
{
  if ((Buffer == NULL) || (Pages == 0)) {
    return;
  }
  // The page services take a physical address, whereas the pool services take the pointer itself.
  EFI_PHYSICAL_ADDRESS  Memory = PointerToPhysical (Buffer);
  EFI_STATUS            Status;
  if (BufferIsInSmram (Buffer)) {
    Status = mAllocSmst->SmmFreePages (Memory, Pages);
  } else {
    Status = gBS->FreePages (Memory, Pages);
  }
  ASSERT_EFI_ERROR (Status);
}

// An alignment of 0 to 4096 is met by any page allocation; 0x2000, for example, gives NULL.
VOID *
EFIAPI
AllocateAlignedPages (
  IN UINTN  Pages,
  IN UINTN  Alignment
  )
{
  // Page allocations are 4 KB aligned; larger alignments are not served.
  if (Alignment > EFI_PAGE_SIZE) {
    return NULL;
  }
  return AllocatePages (Pages);
}

VOID *
EFIAPI
AllocateAlignedRuntimePages (
  IN UINTN  Pages,
  IN UINTN  Alignment
  )
{
  if (Alignment > EFI_PAGE_SIZE) {
    return NULL;
  }
  return AllocateRuntimePages (Pages);
}

// The aligned allocators hand out ordinary page allocations with no padding, so the plain free is
// enough.
VOID EFIAPI FreeAlignedPages (IN VOID *Buffer, IN UINTN Pages) { FreePages (Buffer, Pages); }

EFI_STATUS
EFIAPI
SmmDxeMemoryAllocationLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_BOOT_SERVICES         *Bs        = SystemTable->BootServices;
  EFI_SMM_BASE2_PROTOCOL    *SmmBase2  = NULL;
  EFI_SMM_ACCESS2_PROTOCOL  *SmmAccess = NULL;
  BOOLEAN                   InSmram    = FALSE;

  mAllocSmst = NULL;
  mSmramRanges = NULL;
  mSmramRangeCount = 0;
  // Without this protocol the image cannot be in SMM; the cleared state then means boot services
  // for every request.
  if (EFI_ERROR (Bs->LocateProtocol (&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&SmmBase2))) {
    return EFI_SUCCESS;
  }
  SmmBase2->InSmm (SmmBase2, &InSmram);
  if (!InSmram) {
    return EFI_SUCCESS;
  }
  // From here on allocations come from SMRAM. It has to precede the range setup, which stores its
  // array in SMM pool.
  SmmBase2->GetSmstLocation (SmmBase2, &mAllocSmst);

  EFI_STATUS  Status = Bs->LocateProtocol (&gEfiSmmAccess2ProtocolGuid, NULL, (VOID **)&SmmAccess);
  ASSERT_EFI_ERROR (Status);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  UINTN  Size = 0;
  // Called with no buffer to learn the needed size, so EFI_BUFFER_TOO_SMALL is the expected answer
  // here, not an error.
  Status = SmmAccess->GetCapabilities (SmmAccess, &Size, NULL);
  ASSERT (Status == EFI_BUFFER_TOO_SMALL);
  if ((Status != EFI_BUFFER_TOO_SMALL) || (Size == 0)) {
    return EFI_SUCCESS;
  }
  Status = mAllocSmst->SmmAllocatePool (EfiRuntimeServicesData, Size, (VOID **)&mSmramRanges);
  if (EFI_ERROR (Status)) {
    mSmramRanges = NULL;
    return Status;
  }
  Status = SmmAccess->GetCapabilities (SmmAccess, &Size, mSmramRanges);
  if (EFI_ERROR (Status)) {
    mAllocSmst->SmmFreePool (mSmramRanges);
    // Cleared so that neither BufferIsInSmram nor the destructor touches the freed array.
    mSmramRanges = NULL;
    return Status;
  }
  // Set last, so the count stays 0 until the array is filled. Size is in bytes: 96 bytes of
  // 32-byte descriptors make 3 ranges.
  mSmramRangeCount = Size / sizeof (EFI_SMRAM_DESCRIPTOR);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
SmmDxeMemoryAllocationLibDestructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  if ((mAllocSmst != NULL) && (mSmramRanges != NULL)) {
    mAllocSmst->SmmFreePool (mSmramRanges);
  }
  // Cleared after the free so that a later BufferIsInSmram call does not read released memory.
  mSmramRanges = NULL;
  mSmramRangeCount = 0;
  return EFI_SUCCESS;
}
