/** @file
  Hand-off blocks: the records PEI leaves for DXE in one list. Each HOB starts
  with a generic header (type, length, reserved) and the list ends with an
  end-of-list HOB. Layouts are the published ones (natural alignment; every
  HOB length is a multiple of 8).
**/
#ifndef PLATFORM_PI_HOB_H_
#define PLATFORM_PI_HOB_H_

#include <Pi/PiMultiPhase.h>

// Gives each kind of record its own struct behind a common 8-byte header, so code can pass over a
// record it does not understand. A reader starts at the handoff table, tests END_OF_HOB_LIST,
// looks at HobType to choose the matching struct, and then moves on with GET_NEXT_HOB.
// EFI_PEI_HOB_POINTERS lets one cursor serve as every one of those views. The size asserts hold
// the layouts fixed, because producer and consumer may be separately built modules.
#define EFI_HOB_TYPE_HANDOFF              0x0001
#define EFI_HOB_TYPE_MEMORY_ALLOCATION    0x0002
#define EFI_HOB_TYPE_RESOURCE_DESCRIPTOR  0x0003
#define EFI_HOB_TYPE_GUID_EXTENSION       0x0004
#define EFI_HOB_TYPE_FV                   0x0005
#define EFI_HOB_TYPE_CPU                  0x0006
#define EFI_HOB_TYPE_MEMORY_POOL          0x0007
#define EFI_HOB_TYPE_FV2                  0x0009
#define EFI_HOB_TYPE_LOAD_PEIM_UNUSED     0x000A
#define EFI_HOB_TYPE_UEFI_CAPSULE         0x000B
#define EFI_HOB_TYPE_FV3                  0x000C
#define EFI_HOB_TYPE_UNUSED               0xFFFE
#define EFI_HOB_TYPE_END_OF_HOB_LIST      0xFFFF

// HobLength counts the whole record including these 8 bytes, since GET_NEXT_HOB adds it to the
// start of the HOB. A length of 0 would leave a walk on the same record forever.
typedef struct {
  UINT16  HobType;
  UINT16  HobLength;
  UINT32  Reserved;
} EFI_HOB_GENERIC_HEADER;

#define EFI_HOB_HANDOFF_TABLE_VERSION  0x0009

// First HOB of a list. The 8-byte header plus two 32-bit fields put the five 64-bit addresses at
// offset 16, giving 16 + 5 * 8 = 56 bytes with no hidden padding.
typedef struct {
  EFI_HOB_GENERIC_HEADER  Header;
  UINT32                  Version;
  EFI_BOOT_MODE           BootMode;
  EFI_PHYSICAL_ADDRESS    EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS    EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS    EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS    EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS    EfiEndOfHobList;
} EFI_HOB_HANDOFF_INFO_TABLE;

// Body shared by all the allocation HOBs. Reserved fills the 4 bytes after MemoryType, so the body
// is 40 bytes and a following 64-bit field stays aligned.
typedef struct {
  EFI_GUID              Name;
  EFI_PHYSICAL_ADDRESS  MemoryBaseAddress;
  UINT64                MemoryLength;
  EFI_MEMORY_TYPE       MemoryType;
  UINT8                 Reserved[4];
} EFI_HOB_MEMORY_ALLOCATION_HEADER;

typedef struct {
  EFI_HOB_GENERIC_HEADER            Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER  AllocDescriptor;
} EFI_HOB_MEMORY_ALLOCATION;

typedef struct {
  EFI_HOB_GENERIC_HEADER            Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER  AllocDescriptor;
} EFI_HOB_MEMORY_ALLOCATION_STACK;

typedef struct {
  EFI_HOB_GENERIC_HEADER            Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER  AllocDescriptor;
} EFI_HOB_MEMORY_ALLOCATION_BSP_STORE;

// Extends the 48-byte allocation HOB with the module's GUID and entry point, 48 + 16 + 8 = 72
// bytes. Check the Name GUID before reading the two extra fields, because a plain allocation HOB
// ends before them.
typedef struct {
  EFI_HOB_GENERIC_HEADER            Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER  MemoryAllocationHeader;
  EFI_GUID                          ModuleName;
  EFI_PHYSICAL_ADDRESS              EntryPoint;
} EFI_HOB_MEMORY_ALLOCATION_MODULE;

typedef UINT32  EFI_RESOURCE_TYPE;
#define EFI_RESOURCE_SYSTEM_MEMORY          0x00000000
#define EFI_RESOURCE_MEMORY_MAPPED_IO       0x00000001
#define EFI_RESOURCE_IO                     0x00000002
#define EFI_RESOURCE_FIRMWARE_DEVICE        0x00000003
#define EFI_RESOURCE_MEMORY_MAPPED_IO_PORT  0x00000004
#define EFI_RESOURCE_MEMORY_RESERVED        0x00000005
#define EFI_RESOURCE_IO_RESERVED            0x00000006

typedef UINT32  EFI_RESOURCE_ATTRIBUTE_TYPE;
#define EFI_RESOURCE_ATTRIBUTE_PRESENT                  0x00000001
#define EFI_RESOURCE_ATTRIBUTE_INITIALIZED              0x00000002
#define EFI_RESOURCE_ATTRIBUTE_TESTED                   0x00000004
#define EFI_RESOURCE_ATTRIBUTE_SINGLE_BIT_ECC           0x00000008
#define EFI_RESOURCE_ATTRIBUTE_MULTIPLE_BIT_ECC         0x00000010
#define EFI_RESOURCE_ATTRIBUTE_ECC_RESERVED_1           0x00000020
#define EFI_RESOURCE_ATTRIBUTE_ECC_RESERVED_2           0x00000040
#define EFI_RESOURCE_ATTRIBUTE_READ_PROTECTED           0x00000080
#define EFI_RESOURCE_ATTRIBUTE_WRITE_PROTECTED          0x00000100
#define EFI_RESOURCE_ATTRIBUTE_EXECUTION_PROTECTED      0x00000200
#define EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE              0x00000400
#define EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE        0x00000800
#define EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE  0x00001000
#define EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE     0x00002000
#define EFI_RESOURCE_ATTRIBUTE_16_BIT_IO                0x00004000
#define EFI_RESOURCE_ATTRIBUTE_32_BIT_IO                0x00008000
#define EFI_RESOURCE_ATTRIBUTE_64_BIT_IO                0x00010000
#define EFI_RESOURCE_ATTRIBUTE_UNCACHED_EXPORTED        0x00020000

typedef struct {
  EFI_HOB_GENERIC_HEADER       Header;
  EFI_GUID                     Owner;
  EFI_RESOURCE_TYPE            ResourceType;
  EFI_RESOURCE_ATTRIBUTE_TYPE  ResourceAttribute;
  EFI_PHYSICAL_ADDRESS         PhysicalStart;
  UINT64                       ResourceLength;
} EFI_HOB_RESOURCE_DESCRIPTOR;

// Only the fixed 24-byte front of the record; the payload starts right behind it and its format is
// implied by Name.
typedef struct {
  EFI_HOB_GENERIC_HEADER  Header;
  EFI_GUID                Name;
  // Data follows.
} EFI_HOB_GUID_TYPE;

typedef struct {
  EFI_HOB_GENERIC_HEADER  Header;
  EFI_PHYSICAL_ADDRESS    BaseAddress;
  UINT64                  Length;
} EFI_HOB_FIRMWARE_VOLUME;

// The first 24 bytes match EFI_HOB_FIRMWARE_VOLUME, but HobType differs; the two GUIDs name the
// volume and the file it was extracted from.
typedef struct {
  EFI_HOB_GENERIC_HEADER  Header;
  EFI_PHYSICAL_ADDRESS    BaseAddress;
  UINT64                  Length;
  EFI_GUID                FvName;
  EFI_GUID                FileName;
} EFI_HOB_FIRMWARE_VOLUME2;

// Both sizes are numbers of address bits, not bytes: 36 in SizeOfMemorySpace means a 64 GiB
// physical address space.
typedef struct {
  EFI_HOB_GENERIC_HEADER  Header;
  UINT8                   SizeOfMemorySpace;
  UINT8                   SizeOfIoSpace;
  UINT8                   Reserved[6];
} EFI_HOB_CPU;

typedef struct {
  EFI_HOB_GENERIC_HEADER  Header;
} EFI_HOB_MEMORY_POOL;

typedef struct {
  EFI_HOB_GENERIC_HEADER  Header;
  EFI_PHYSICAL_ADDRESS    BaseAddress;
  UINT64                  Length;
} EFI_HOB_UEFI_CAPSULE;

// Every member overlays the same pointer, so advancing Raw moves all views together. Nothing
// checks the choice of view; test Header->HobType first.
typedef union {
  EFI_HOB_GENERIC_HEADER               *Header;
  EFI_HOB_HANDOFF_INFO_TABLE           *HandoffInformationTable;
  EFI_HOB_MEMORY_ALLOCATION            *MemoryAllocation;
  EFI_HOB_MEMORY_ALLOCATION_BSP_STORE  *MemoryAllocationBspStore;
  EFI_HOB_MEMORY_ALLOCATION_STACK      *MemoryAllocationStack;
  EFI_HOB_MEMORY_ALLOCATION_MODULE     *MemoryAllocationModule;
  EFI_HOB_RESOURCE_DESCRIPTOR          *ResourceDescriptor;
  EFI_HOB_GUID_TYPE                    *Guid;
  EFI_HOB_FIRMWARE_VOLUME              *FirmwareVolume;
  EFI_HOB_FIRMWARE_VOLUME2             *FirmwareVolume2;
  EFI_HOB_CPU                          *Cpu;
  EFI_HOB_MEMORY_POOL                  *Pool;
  EFI_HOB_UEFI_CAPSULE                 *Capsule;
  UINT8                                *Raw;
} EFI_PEI_HOB_POINTERS;

static_assert (sizeof (EFI_HOB_GENERIC_HEADER) == 8, "HOB header");
static_assert (sizeof (EFI_HOB_HANDOFF_INFO_TABLE) == 56, "PHIT HOB");
static_assert (sizeof (EFI_HOB_MEMORY_ALLOCATION) == 48, "memory allocation HOB");
static_assert (sizeof (EFI_HOB_MEMORY_ALLOCATION_MODULE) == 72, "module allocation HOB");
static_assert (sizeof (EFI_HOB_RESOURCE_DESCRIPTOR) == 48, "resource descriptor HOB");
static_assert (sizeof (EFI_HOB_GUID_TYPE) == 24, "GUID extension HOB header");
static_assert (sizeof (EFI_HOB_FIRMWARE_VOLUME) == 24, "FV HOB");
static_assert (sizeof (EFI_HOB_FIRMWARE_VOLUME2) == 56, "FV2 HOB");
static_assert (sizeof (EFI_HOB_CPU) == 16, "CPU HOB");

//
// Walking the list.
//
#define GET_HOB_TYPE(HobStart)    ((*(EFI_HOB_GENERIC_HEADER **)&(HobStart))->HobType)
// These macros take the address of HobStart, so the argument must be a variable or other lvalue,
// not an expression such as a call result. That is also why they accept either a plain pointer or
// an EFI_PEI_HOB_POINTERS.
#define GET_HOB_LENGTH(HobStart)  ((*(EFI_HOB_GENERIC_HEADER **)&(HobStart))->HobLength)
// With a HOB at 0x1000 whose length is 48, this yields 0x1030. Test END_OF_HOB_LIST first, since
// nothing in the list follows the end record.
#define GET_NEXT_HOB(HobStart)    (VOID *)(*(UINT8 **)&(HobStart) + GET_HOB_LENGTH (HobStart))
#define END_OF_HOB_LIST(HobStart) (GET_HOB_TYPE (HobStart) == (UINT16)EFI_HOB_TYPE_END_OF_HOB_LIST)
#define GET_GUID_HOB_DATA(HobStart) \
  (VOID *)(*(UINT8 **)&(HobStart) + sizeof (EFI_HOB_GUID_TYPE))
// The result includes any padding that rounded the HOB up to a multiple of 8: a 5-byte payload in
// a 32-byte HOB reports 32 - 24 = 8.
#define GET_GUID_HOB_DATA_SIZE(HobStart) \
  (UINT16)(GET_HOB_LENGTH (HobStart) - sizeof (EFI_HOB_GUID_TYPE))

extern EFI_GUID  gEfiHobListGuid;
extern EFI_GUID  gEfiHobMemoryAllocStackGuid;
extern EFI_GUID  gEfiHobMemoryAllocBspStoreGuid;
extern EFI_GUID  gEfiHobMemoryAllocModuleGuid;

#endif // PLATFORM_PI_HOB_H_
