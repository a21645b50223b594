/** @file
  Pool allocation for images loaded both in DXE and in SMM: SMRAM in SMM,
  boot services otherwise. The ordinary allocation calls (AllocatePool,
  AllocateCopyPool, FreePool, ...) come from Library/MemoryAllocationLib.h.
**/
#ifndef FIRMWARE_LIBRARY_SMM_DXE_MEMORY_ALLOCATION_LIB_H_
#define FIRMWARE_LIBRARY_SMM_DXE_MEMORY_ALLOCATION_LIB_H_

#include <PiSmm.h>
#include <Library/MemoryAllocationLib.h>

/// Allocation with an explicit pool type (SMRAM in SMM as above).
VOID * EFIAPI AllocatePoolOfType (IN EFI_MEMORY_TYPE PoolType, IN UINTN AllocationSize);
/// TRUE when Buffer lies inside one of the SMRAM ranges (always FALSE outside SMM).
BOOLEAN EFIAPI BufferIsInSmram (IN CONST VOID *Buffer);

EFI_STATUS EFIAPI SmmDxeMemoryAllocationLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI SmmDxeMemoryAllocationLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

#endif // FIRMWARE_LIBRARY_SMM_DXE_MEMORY_ALLOCATION_LIB_H_
