/** @file
  HobLib: find and build hand-off blocks.

  Instances: PeiHobLib (PEIMs; builds HOBs through the PEI services) and
  DxeHobLib (DXE/SMM drivers; finds the list in the configuration table
  under gEfiHobListGuid; the Build* functions do nothing there).

  Walking stops at the end-of-list HOB and also at a HOB whose length is
  shorter than its header, so a damaged list cannot loop forever.
**/
#ifndef PLATFORM_LIBRARY_HOB_LIB_H_
#define PLATFORM_LIBRARY_HOB_LIB_H_

#include <Pi/PiHob.h>

VOID *         EFIAPI GetHobList (VOID);
VOID *         EFIAPI GetNextHob (IN UINT16 Type, IN CONST VOID *HobStart);
VOID *         EFIAPI GetFirstHob (IN UINT16 Type);
VOID *         EFIAPI GetNextGuidHob (IN CONST EFI_GUID *Guid, IN CONST VOID *HobStart);
VOID *         EFIAPI GetFirstGuidHob (IN CONST EFI_GUID *Guid);
EFI_BOOT_MODE  EFIAPI GetBootModeHob (VOID);

/// Room for DataLength bytes in a new GUID HOB (NULL when it cannot be built).
VOID *         EFIAPI BuildGuidHob (IN CONST EFI_GUID *Guid, IN UINTN DataLength);
/// New GUID HOB holding a copy of Data; returns the copy (NULL on failure).
VOID *         EFIAPI BuildGuidDataHob (IN CONST EFI_GUID *Guid, IN VOID *Data, IN UINTN DataLength);
VOID           EFIAPI BuildResourceDescriptorHob (IN EFI_RESOURCE_TYPE ResourceType, IN EFI_RESOURCE_ATTRIBUTE_TYPE ResourceAttribute, IN EFI_PHYSICAL_ADDRESS PhysicalStart, IN UINT64 NumberOfBytes);
VOID           EFIAPI BuildFvHob (IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length);
VOID           EFIAPI BuildCpuHob (IN UINT8 SizeOfMemorySpace, IN UINT8 SizeOfIoSpace);
VOID           EFIAPI BuildMemoryAllocationHob (IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length, IN EFI_MEMORY_TYPE MemoryType);
VOID           EFIAPI BuildStackHob (IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length);

/// Largest data a GUID HOB can carry (HOB lengths are 16-bit and 8-aligned).
#define HOB_GUID_DATA_MAX  (0xFFF8 - sizeof (EFI_HOB_GUID_TYPE))

#endif // PLATFORM_LIBRARY_HOB_LIB_H_
