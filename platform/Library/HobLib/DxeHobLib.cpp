/** @file
  HobLib for DXE and SMM drivers: the HOB list PEI left, found in the
  configuration table. HOBs are not built after PEI: the Build* functions
  return NULL or do nothing.
**/
#include <Uefi.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>

namespace {

VOID  *mDxeHobList = NULL;

}  // namespace

EFI_STATUS
EFIAPI
DxeHobLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  mDxeHobList = NULL;
  if ((SystemTable == NULL) || (SystemTable->ConfigurationTable == NULL)) {
    return EFI_SUCCESS;
  }
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    if (CompareGuid (&gEfiHobListGuid, &SystemTable->ConfigurationTable[Index].VendorGuid)) {
      mDxeHobList = SystemTable->ConfigurationTable[Index].VendorTable;
      break;
    }
  }
  return EFI_SUCCESS;
}

VOID * EFIAPI GetHobList (VOID) { return mDxeHobList; }

VOID * EFIAPI BuildGuidHob (IN CONST EFI_GUID *Guid, IN UINTN DataLength) { return NULL; }
VOID * EFIAPI BuildGuidDataHob (IN CONST EFI_GUID *Guid, IN VOID *Data, IN UINTN DataLength) { return NULL; }
VOID EFIAPI BuildResourceDescriptorHob (IN EFI_RESOURCE_TYPE ResourceType, IN EFI_RESOURCE_ATTRIBUTE_TYPE ResourceAttribute, IN EFI_PHYSICAL_ADDRESS PhysicalStart, IN UINT64 NumberOfBytes) { }
VOID EFIAPI BuildFvHob (IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length) { }
VOID EFIAPI BuildCpuHob (IN UINT8 SizeOfMemorySpace, IN UINT8 SizeOfIoSpace) { }
VOID EFIAPI BuildMemoryAllocationHob (IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length, IN EFI_MEMORY_TYPE MemoryType) { }
VOID EFIAPI BuildStackHob (IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length) { }
