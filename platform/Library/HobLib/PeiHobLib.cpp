/** @file
  HobLib for PEIMs: HOBs are created through the PEI services. The library
  constructor keeps the services pointer the PEIM was entered with.
**/
#include <PiPei.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>

namespace {

// Creates HOBs through the PEI services and fills in what follows the generic header.
// PeiHobLibConstructor has to run first: until it stores this pointer, GetHobList and the builders
// with a result return NULL, and the others do nothing. Every builder gets its memory from
// CreateHob and then writes its own fields, so a failed creation leaves nothing half filled.
CONST EFI_PEI_SERVICES  **mHobPeiServices = NULL;

VOID *
CreateHob (UINT16 Type, UINTN Length)
{
  // 0xFFF8 is the largest multiple of 8 that fits the UINT16 length of a HOB. A longer value would
  // be cut by the cast below, for example 0x10008 to 8.
  if ((mHobPeiServices == NULL) || (Length > 0xFFF8)) {
    return NULL;
  }
  VOID  *Hob = NULL;
  if (EFI_ERROR ((*mHobPeiServices)->CreateHob (mHobPeiServices, Type, (UINT16)Length, &Hob))) {
    return NULL;
  }
  return Hob;
}

}  // namespace

EFI_STATUS
EFIAPI
PeiHobLibConstructor (IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES **PeiServices)
{
  mHobPeiServices = PeiServices;
  return EFI_SUCCESS;
}

VOID *
EFIAPI
GetHobList (VOID)
{
  VOID  *HobList = NULL;
  if ((mHobPeiServices == NULL) || EFI_ERROR ((*mHobPeiServices)->GetHobList (mHobPeiServices, &HobList))) {
    return NULL;
  }
  return HobList;
}

VOID *
EFIAPI
BuildGuidHob (IN CONST EFI_GUID *Guid, IN UINTN DataLength)
{
  // The length is tested before the sum below, because a DataLength near the top of UINTN would
  // wrap it to a small value.
  if ((Guid == NULL) || (DataLength > HOB_GUID_DATA_MAX)) {
    return NULL;
  }
  // The header takes 24 bytes, 8 generic and 16 of GUID. With 5 data bytes the sum is 29 and
  // Length becomes 32, so a size worked out from the HOB length can include padding.
  UINTN              Length = ALIGN_VALUE (sizeof (EFI_HOB_GUID_TYPE) + DataLength, 8);
  EFI_HOB_GUID_TYPE  *Hob   = (EFI_HOB_GUID_TYPE *)CreateHob (EFI_HOB_TYPE_GUID_EXTENSION, Length);
  if (Hob == NULL) {
    return NULL;
  }
  CopyGuid (&Hob->Name, Guid);
  // The caller gets the first byte after the GUID and fills the data itself; the area is not
  // cleared here.
  return Hob + 1;
}

VOID *
EFIAPI
BuildGuidDataHob (IN CONST EFI_GUID *Guid, IN VOID *Data, IN UINTN DataLength)
{
  // NULL Data is accepted only with a zero length, which gives a HOB that carries just its GUID.
  if ((Data == NULL) && (DataLength != 0)) {
    return NULL;
  }
  VOID  *Copy = BuildGuidHob (Guid, DataLength);
  if (Copy != NULL) {
    CopyMem (Copy, Data, DataLength);
  }
  return Copy;
}

VOID
EFIAPI
BuildResourceDescriptorHob (IN EFI_RESOURCE_TYPE ResourceType, IN EFI_RESOURCE_ATTRIBUTE_TYPE ResourceAttribute, IN EFI_PHYSICAL_ADDRESS PhysicalStart, IN UINT64 NumberOfBytes)
{
  EFI_HOB_RESOURCE_DESCRIPTOR  *Hob = (EFI_HOB_RESOURCE_DESCRIPTOR *)CreateHob (EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof (EFI_HOB_RESOURCE_DESCRIPTOR));
  if (Hob != NULL) {
    // The interface takes no owner, so the field is zeroed to keep stale memory out of the list.
    ZeroMem (&Hob->Owner, sizeof (Hob->Owner));
    Hob->ResourceType      = ResourceType;
    Hob->ResourceAttribute = ResourceAttribute;
    Hob->PhysicalStart     = PhysicalStart;
    Hob->ResourceLength    = NumberOfBytes;
  }
}

VOID
EFIAPI
BuildFvHob (IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length)
{
  EFI_HOB_FIRMWARE_VOLUME  *Hob = (EFI_HOB_FIRMWARE_VOLUME *)CreateHob (EFI_HOB_TYPE_FV, sizeof (EFI_HOB_FIRMWARE_VOLUME));
  if (Hob != NULL) {
    Hob->BaseAddress = BaseAddress;
    Hob->Length      = Length;
  }
}

VOID
EFIAPI
BuildCpuHob (IN UINT8 SizeOfMemorySpace, IN UINT8 SizeOfIoSpace)
{
  EFI_HOB_CPU  *Hob = (EFI_HOB_CPU *)CreateHob (EFI_HOB_TYPE_CPU, sizeof (EFI_HOB_CPU));
  if (Hob != NULL) {
    Hob->SizeOfMemorySpace = SizeOfMemorySpace;
    Hob->SizeOfIoSpace     = SizeOfIoSpace;
    ZeroMem (Hob->Reserved, sizeof (Hob->Reserved));
  }
}

namespace {

VOID
BuildAllocation (const EFI_GUID *Name, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, EFI_MEMORY_TYPE MemoryType)
{
  EFI_HOB_MEMORY_ALLOCATION  *Hob = (EFI_HOB_MEMORY_ALLOCATION *)CreateHob (EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof (EFI_HOB_MEMORY_ALLOCATION));
  if (Hob != NULL) {
    if (Name != NULL) {
      CopyGuid (&Hob->AllocDescriptor.Name, Name);
    } else {
      // An unnamed allocation gets an all-zero name.
      ZeroMem (&Hob->AllocDescriptor.Name, sizeof (EFI_GUID));
    }
    Hob->AllocDescriptor.MemoryBaseAddress = BaseAddress;
    Hob->AllocDescriptor.MemoryLength      = Length;
    Hob->AllocDescriptor.MemoryType        = MemoryType;
    ZeroMem (Hob->AllocDescriptor.Reserved, sizeof (Hob->AllocDescriptor.Reserved));
  }
}

}  // namespace

VOID
EFIAPI
BuildMemoryAllocationHob (IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length, IN EFI_MEMORY_TYPE MemoryType)
{
  BuildAllocation (NULL, BaseAddress, Length, MemoryType);
}

VOID
EFIAPI
BuildStackHob (IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length)
{
  // The name GUID is what tells the stack apart from other boot services data in the allocation
  // HOBs.
  BuildAllocation (&gEfiHobMemoryAllocStackGuid, BaseAddress, Length, EfiBootServicesData);
}
