/** @file
  The DXE services table and the global coherency domain types it uses.
**/
#ifndef PLATFORM_PI_DXE_CIS_H_
#define PLATFORM_PI_DXE_CIS_H_

#include <Uefi/UefiServiceTables.h>
#include <Pi/PiMultiPhase.h>

// Describes the services through which DXE code manages the processor's memory and I/O address
// maps and drives the dispatcher. The enums classify ranges and choose a search strategy, the
// descriptors report one range each, and the function types give the signatures of the slots in
// the services table. A range is added to a map before it can be allocated, and freed before it
// can be removed. Drivers find the table through its GUID in the system configuration table.
typedef enum {
  EfiGcdMemoryTypeNonExistent,
  EfiGcdMemoryTypeReserved,
  EfiGcdMemoryTypeSystemMemory,
  EfiGcdMemoryTypeMemoryMappedIo,
  EfiGcdMemoryTypePersistent,
  EfiGcdMemoryTypeMoreReliable,
  // A bound for range checks, not a memory type.
  EfiGcdMemoryTypeMaximum
} EFI_GCD_MEMORY_TYPE;

typedef enum {
  EfiGcdIoTypeNonExistent,
  EfiGcdIoTypeReserved,
  EfiGcdIoTypeIo,
  EfiGcdIoTypeMaximum
} EFI_GCD_IO_TYPE;

// The choice decides what BaseAddress means on input to an allocation: an upper limit for the
// MaxAddress forms, the exact start for EfiGcdAllocateAddress, and nothing for the Any forms.
// BottomUp and TopDown set the end from which the search begins.
typedef enum {
  EfiGcdAllocateAnySearchBottomUp,
  EfiGcdAllocateMaxAddressSearchBottomUp,
  EfiGcdAllocateAddress,
  EfiGcdAllocateAnySearchTopDown,
  EfiGcdAllocateMaxAddressSearchTopDown,
  EfiGcdMaxAllocateType
} EFI_GCD_ALLOCATE_TYPE;

typedef struct {
  EFI_PHYSICAL_ADDRESS  BaseAddress;
  UINT64                Length;
  // What the range can support, as opposed to Attributes, which holds what is currently in force.
  UINT64                Capabilities;
  UINT64                Attributes;
  EFI_GCD_MEMORY_TYPE   GcdMemoryType;
  // Owner of an allocated range; NULL while the range is unallocated.
  EFI_HANDLE            ImageHandle;
  EFI_HANDLE            DeviceHandle;
} EFI_GCD_MEMORY_SPACE_DESCRIPTOR;

typedef struct {
  EFI_PHYSICAL_ADDRESS  BaseAddress;
  UINT64                Length;
  EFI_GCD_IO_TYPE       GcdIoType;
  EFI_HANDLE            ImageHandle;
  EFI_HANDLE            DeviceHandle;
} EFI_GCD_IO_SPACE_DESCRIPTOR;

typedef EFI_STATUS (EFIAPI *EFI_ADD_MEMORY_SPACE) (IN EFI_GCD_MEMORY_TYPE GcdMemoryType, IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length, IN UINT64 Capabilities);
// Alignment is a power-of-two exponent, not a byte count: 12 asks for a 4 KiB boundary.
// BaseAddress returns the start of the range found.
typedef EFI_STATUS (EFIAPI *EFI_ALLOCATE_MEMORY_SPACE) (IN EFI_GCD_ALLOCATE_TYPE GcdAllocateType, IN EFI_GCD_MEMORY_TYPE GcdMemoryType, IN UINTN Alignment, IN UINT64 Length, IN OUT EFI_PHYSICAL_ADDRESS *BaseAddress, IN EFI_HANDLE ImageHandle, IN EFI_HANDLE DeviceHandle OPTIONAL);
typedef EFI_STATUS (EFIAPI *EFI_FREE_MEMORY_SPACE) (IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length);
typedef EFI_STATUS (EFIAPI *EFI_REMOVE_MEMORY_SPACE) (IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length);
typedef EFI_STATUS (EFIAPI *EFI_GET_MEMORY_SPACE_DESCRIPTOR) (IN EFI_PHYSICAL_ADDRESS BaseAddress, OUT EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor);
// Attributes must lie within the capabilities of the range, so a missing capability has to be
// added first.
typedef EFI_STATUS (EFIAPI *EFI_SET_MEMORY_SPACE_ATTRIBUTES) (IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length, IN UINT64 Attributes);
// The service allocates the array, and the caller releases it with FreePool.
typedef EFI_STATUS (EFIAPI *EFI_GET_MEMORY_SPACE_MAP) (OUT UINTN *NumberOfDescriptors, OUT EFI_GCD_MEMORY_SPACE_DESCRIPTOR **MemorySpaceMap);
typedef EFI_STATUS (EFIAPI *EFI_ADD_IO_SPACE) (IN EFI_GCD_IO_TYPE GcdIoType, IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length);
typedef EFI_STATUS (EFIAPI *EFI_ALLOCATE_IO_SPACE) (IN EFI_GCD_ALLOCATE_TYPE GcdAllocateType, IN EFI_GCD_IO_TYPE GcdIoType, IN UINTN Alignment, IN UINT64 Length, IN OUT EFI_PHYSICAL_ADDRESS *BaseAddress, IN EFI_HANDLE ImageHandle, IN EFI_HANDLE DeviceHandle OPTIONAL);
typedef EFI_STATUS (EFIAPI *EFI_FREE_IO_SPACE) (IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length);
typedef EFI_STATUS (EFIAPI *EFI_REMOVE_IO_SPACE) (IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length);
typedef EFI_STATUS (EFIAPI *EFI_GET_IO_SPACE_DESCRIPTOR) (IN EFI_PHYSICAL_ADDRESS BaseAddress, OUT EFI_GCD_IO_SPACE_DESCRIPTOR *Descriptor);
typedef EFI_STATUS (EFIAPI *EFI_GET_IO_SPACE_MAP) (OUT UINTN *NumberOfDescriptors, OUT EFI_GCD_IO_SPACE_DESCRIPTOR **IoSpaceMap);
typedef EFI_STATUS (EFIAPI *EFI_DISPATCH) (VOID);
// Clears a file's schedule-on-request hold; the driver starts only in a later Dispatch pass.
typedef EFI_STATUS (EFIAPI *EFI_SCHEDULE) (IN EFI_HANDLE FirmwareVolumeHandle, IN CONST EFI_GUID *FileName);
typedef EFI_STATUS (EFIAPI *EFI_TRUST) (IN EFI_HANDLE FirmwareVolumeHandle, IN CONST EFI_GUID *FileName);
typedef EFI_STATUS (EFIAPI *EFI_PROCESS_FIRMWARE_VOLUME) (IN CONST VOID *FirmwareVolumeHeader, IN UINTN Size, OUT EFI_HANDLE *FirmwareVolumeHandle);
typedef EFI_STATUS (EFIAPI *EFI_SET_MEMORY_SPACE_CAPABILITIES) (IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length, IN UINT64 Capabilities);

// Stored little-endian, the low byte 0x44 ('D') comes first, so the text reads forwards in memory.
#define DXE_SERVICES_SIGNATURE  0x565245535f455844ULL  // "DXE_SERV"

// Callers reach each service by its offset, so the order of the slots is a binary contract;
// inserting or moving one would make already built images call the wrong function.
typedef struct {
  EFI_TABLE_HEADER                   Hdr;
  EFI_ADD_MEMORY_SPACE               AddMemorySpace;
  EFI_ALLOCATE_MEMORY_SPACE          AllocateMemorySpace;
  EFI_FREE_MEMORY_SPACE              FreeMemorySpace;
  EFI_REMOVE_MEMORY_SPACE            RemoveMemorySpace;
  EFI_GET_MEMORY_SPACE_DESCRIPTOR    GetMemorySpaceDescriptor;
  EFI_SET_MEMORY_SPACE_ATTRIBUTES    SetMemorySpaceAttributes;
  EFI_GET_MEMORY_SPACE_MAP           GetMemorySpaceMap;
  EFI_ADD_IO_SPACE                   AddIoSpace;
  EFI_ALLOCATE_IO_SPACE              AllocateIoSpace;
  EFI_FREE_IO_SPACE                  FreeIoSpace;
  EFI_REMOVE_IO_SPACE                RemoveIoSpace;
  EFI_GET_IO_SPACE_DESCRIPTOR        GetIoSpaceDescriptor;
  EFI_GET_IO_SPACE_MAP               GetIoSpaceMap;
  EFI_DISPATCH                       Dispatch;
  EFI_SCHEDULE                       Schedule;
  EFI_TRUST                          Trust;
  EFI_PROCESS_FIRMWARE_VOLUME        ProcessFirmwareVolume;
  EFI_SET_MEMORY_SPACE_CAPABILITIES  SetMemorySpaceCapabilities;
} EFI_DXE_SERVICES;

// Compared with the VendorGuid of each configuration table entry to locate EFI_DXE_SERVICES.
extern EFI_GUID  gEfiDxeServicesTableGuid;

#endif // PLATFORM_PI_DXE_CIS_H_
