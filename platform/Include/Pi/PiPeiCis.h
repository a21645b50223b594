/** @file
  The PEI services table (PI 1.x), PPI and notify descriptors, and the
  PPIs the services table carries (CPU I/O and PCI configuration).
**/
#ifndef PLATFORM_PI_PEI_CIS_H_
#define PLATFORM_PI_PEI_CIS_H_

#include <Uefi/UefiMultiPhase.h>
#include <Pi/PiMultiPhase.h>
#include <Pi/PiHob.h>

// Defines the binary interface between the PEI core and its modules: a table of function pointers,
// the descriptors by which modules publish and await interfaces, and the two hardware access
// interfaces the table points to. A module receives the address of a pointer to the table at its
// entry point and hands that same double pointer back to most services. It publishes interfaces
// through InstallPpi, finds them with LocatePpi, or registers a callback with NotifyPpi. Member
// order and sizes are part of the contract, which the asserts near the end partly pin down.
typedef VOID  *EFI_PEI_FV_HANDLE;
typedef VOID  *EFI_PEI_FILE_HANDLE;

//
// Firmware volume and file scalar types (the on-flash layouts live in
// Pi/PiFirmwareVolume.h and Pi/PiFirmwareFile.h).
//
typedef UINT8   EFI_FV_FILETYPE;
typedef UINT8   EFI_SECTION_TYPE;
typedef UINT32  EFI_FV_FILE_ATTRIBUTES;

//
// File attributes reported by the file services (EFI_FV_FILE_ATTRIBUTES).
//
#define EFI_FV_FILE_ATTRIB_ALIGNMENT      0x0000001FU   ///< log2 of the data alignment
#define EFI_FV_FILE_ATTRIB_FIXED          0x00000100U
#define EFI_FV_FILE_ATTRIB_MEMORY_MAPPED  0x00000200U
// Repeats the typedef in Pi/PiFirmwareVolume.h so that this header need not include it. Both must
// name the same type, or a source file including both headers fails to compile.
typedef UINT32  EFI_FVB_ATTRIBUTES_2;

// Declared ahead of the definition because the service prototypes take a pointer to the very table
// that holds them.
typedef struct _EFI_PEI_SERVICES EFI_PEI_SERVICES;
typedef struct _EFI_PEI_NOTIFY_DESCRIPTOR EFI_PEI_NOTIFY_DESCRIPTOR;

///
/// Entry point of a PEIM.
///
typedef EFI_STATUS (EFIAPI *EFI_PEIM_ENTRY_POINT2) (IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES **PeiServices);

// The callback gets the descriptor it was registered with, so one function can serve several GUIDs
// by looking at NotifyDescriptor->Guid. Ppi is the interface itself, not its descriptor.
typedef EFI_STATUS (EFIAPI *EFI_PEIM_NOTIFY_ENTRY_POINT) (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, IN VOID *Ppi);

#define EFI_PEI_PPI_DESCRIPTOR_PIC                0x00000001
#define EFI_PEI_PPI_DESCRIPTOR_PPI                0x00000010
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK    0x00000020
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH    0x00000040
// Mask of both notify kinds, 0x20 | 0x40 = 0x60; a nonzero result after masking Flags marks a
// notify descriptor rather than a PPI descriptor.
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES       0x00000060
// Set on the last real descriptor of a list, not on an extra empty one. A list of a single PPI has
// Flags 0x80000010; without this bit the core would read on past the array.
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST     0x80000000

// Installing records a pointer to the descriptor, so the descriptor and the interface behind Ppi
// must outlive the installing call; a descriptor on the stack would dangle.
typedef struct {
  UINTN     Flags;
  EFI_GUID  *Guid;
  VOID      *Ppi;
} EFI_PEI_PPI_DESCRIPTOR;

struct _EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN                        Flags;
  EFI_GUID                     *Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT  Notify;
};

// Both structs start with Flags and Guid and have three pointer-sized members, so Flags can be
// read through either view to learn which one applies.
typedef union {
  EFI_PEI_NOTIFY_DESCRIPTOR  Notify;
  EFI_PEI_PPI_DESCRIPTOR     Ppi;
} EFI_PEI_DESCRIPTOR;

typedef struct {
  EFI_GUID                FileName;
  EFI_FV_FILETYPE         FileType;
  EFI_FV_FILE_ATTRIBUTES  FileAttributes;
  VOID                    *Buffer;
  UINT32                  BufferSize;
} EFI_FV_FILE_INFO;

// EFI_FV_FILE_INFO with the authentication status appended. A buffer of the shorter type must not
// be passed to FfsGetFileInfo2, which would write beyond it.
typedef struct {
  EFI_GUID                FileName;
  EFI_FV_FILETYPE         FileType;
  EFI_FV_FILE_ATTRIBUTES  FileAttributes;
  VOID                    *Buffer;
  UINT32                  BufferSize;
  UINT32                  AuthenticationStatus;
} EFI_FV_FILE_INFO2;

typedef struct {
  EFI_FVB_ATTRIBUTES_2  FvAttributes;
  EFI_GUID              FvFormat;
  EFI_GUID              FvName;
  VOID                  *FvStart;
  UINT64                FvSize;
} EFI_FV_INFO;

//
// CPU I/O PPI (carried in the services table).
//
typedef struct _EFI_PEI_CPU_IO_PPI EFI_PEI_CPU_IO_PPI;

// The order carries meaning: the low two bits select the size and the group of four selects the
// mode. EfiPeiCpuIoWidthFifoUint32 is 6, and 6 & 3 = 2 gives 1 << 2 = 4 bytes. Fifo widths keep
// the address fixed while the buffer advances; Fill widths keep the buffer fixed while the address
// advances.
typedef enum {
  EfiPeiCpuIoWidthUint8,
  EfiPeiCpuIoWidthUint16,
  EfiPeiCpuIoWidthUint32,
  EfiPeiCpuIoWidthUint64,
  EfiPeiCpuIoWidthFifoUint8,
  EfiPeiCpuIoWidthFifoUint16,
  EfiPeiCpuIoWidthFifoUint32,
  EfiPeiCpuIoWidthFifoUint64,
  EfiPeiCpuIoWidthFillUint8,
  EfiPeiCpuIoWidthFillUint16,
  EfiPeiCpuIoWidthFillUint32,
  EfiPeiCpuIoWidthFillUint64,
  EfiPeiCpuIoWidthMaximum
} EFI_PEI_CPU_IO_PPI_WIDTH;

// Count is in units of Width, not bytes: EfiPeiCpuIoWidthUint16 with Count 4 transfers 8 bytes,
// and Buffer must hold them.
typedef EFI_STATUS (EFIAPI *EFI_PEI_CPU_IO_PPI_IO_MEM) (IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_CPU_IO_PPI *This, IN EFI_PEI_CPU_IO_PPI_WIDTH Width, IN UINT64 Address, IN UINTN Count, IN OUT VOID *Buffer);

typedef struct {
  EFI_PEI_CPU_IO_PPI_IO_MEM  Read;
  EFI_PEI_CPU_IO_PPI_IO_MEM  Write;
} EFI_PEI_CPU_IO_PPI_ACCESS;

// The single-access functions return the value itself, so they have no way to report an error,
// unlike the Read and Write members above.
typedef UINT8  (EFIAPI *EFI_PEI_CPU_IO_PPI_IO_READ8) (IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_CPU_IO_PPI *This, IN UINT64 Address);
typedef UINT16 (EFIAPI *EFI_PEI_CPU_IO_PPI_IO_READ16) (IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_CPU_IO_PPI *This, IN UINT64 Address);
typedef UINT32 (EFIAPI *EFI_PEI_CPU_IO_PPI_IO_READ32) (IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_CPU_IO_PPI *This, IN UINT64 Address);
typedef UINT64 (EFIAPI *EFI_PEI_CPU_IO_PPI_IO_READ64) (IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_CPU_IO_PPI *This, IN UINT64 Address);
typedef VOID   (EFIAPI *EFI_PEI_CPU_IO_PPI_IO_WRITE8) (IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_CPU_IO_PPI *This, IN UINT64 Address, IN UINT8 Data);
typedef VOID   (EFIAPI *EFI_PEI_CPU_IO_PPI_IO_WRITE16) (IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_CPU_IO_PPI *This, IN UINT64 Address, IN UINT16 Data);
typedef VOID   (EFIAPI *EFI_PEI_CPU_IO_PPI_IO_WRITE32) (IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_CPU_IO_PPI *This, IN UINT64 Address, IN UINT32 Data);
typedef VOID   (EFIAPI *EFI_PEI_CPU_IO_PPI_IO_WRITE64) (IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_CPU_IO_PPI *This, IN UINT64 Address, IN UINT64 Data);
// Memory and I/O accessors have identical signatures, so the compiler cannot detect an IoRead8
// pointer stored in MemRead8.
typedef EFI_PEI_CPU_IO_PPI_IO_READ8   EFI_PEI_CPU_IO_PPI_MEM_READ8;
typedef EFI_PEI_CPU_IO_PPI_IO_READ16  EFI_PEI_CPU_IO_PPI_MEM_READ16;
typedef EFI_PEI_CPU_IO_PPI_IO_READ32  EFI_PEI_CPU_IO_PPI_MEM_READ32;
typedef EFI_PEI_CPU_IO_PPI_IO_READ64  EFI_PEI_CPU_IO_PPI_MEM_READ64;
typedef EFI_PEI_CPU_IO_PPI_IO_WRITE8  EFI_PEI_CPU_IO_PPI_MEM_WRITE8;
typedef EFI_PEI_CPU_IO_PPI_IO_WRITE16 EFI_PEI_CPU_IO_PPI_MEM_WRITE16;
typedef EFI_PEI_CPU_IO_PPI_IO_WRITE32 EFI_PEI_CPU_IO_PPI_MEM_WRITE32;
typedef EFI_PEI_CPU_IO_PPI_IO_WRITE64 EFI_PEI_CPU_IO_PPI_MEM_WRITE64;

// Callers reach these members by offset, so the order is fixed: two access pairs make 4 pointers
// and the 16 single-access functions bring the total to 20.
struct _EFI_PEI_CPU_IO_PPI {
  EFI_PEI_CPU_IO_PPI_ACCESS       Mem;
  EFI_PEI_CPU_IO_PPI_ACCESS       Io;
  EFI_PEI_CPU_IO_PPI_IO_READ8     IoRead8;
  EFI_PEI_CPU_IO_PPI_IO_READ16    IoRead16;
  EFI_PEI_CPU_IO_PPI_IO_READ32    IoRead32;
  EFI_PEI_CPU_IO_PPI_IO_READ64    IoRead64;
  EFI_PEI_CPU_IO_PPI_IO_WRITE8    IoWrite8;
  EFI_PEI_CPU_IO_PPI_IO_WRITE16   IoWrite16;
  EFI_PEI_CPU_IO_PPI_IO_WRITE32   IoWrite32;
  EFI_PEI_CPU_IO_PPI_IO_WRITE64   IoWrite64;
  EFI_PEI_CPU_IO_PPI_MEM_READ8    MemRead8;
  EFI_PEI_CPU_IO_PPI_MEM_READ16   MemRead16;
  EFI_PEI_CPU_IO_PPI_MEM_READ32   MemRead32;
  EFI_PEI_CPU_IO_PPI_MEM_READ64   MemRead64;
  EFI_PEI_CPU_IO_PPI_MEM_WRITE8   MemWrite8;
  EFI_PEI_CPU_IO_PPI_MEM_WRITE16  MemWrite16;
  EFI_PEI_CPU_IO_PPI_MEM_WRITE32  MemWrite32;
  EFI_PEI_CPU_IO_PPI_MEM_WRITE64  MemWrite64;
};

//
// PCI configuration PPI (carried in the services table).
//
typedef struct _EFI_PEI_PCI_CFG2_PPI EFI_PEI_PCI_CFG2_PPI;

// Registers below 256 go in the low byte, larger ones in the upper 32 bits with the low byte left
// 0. Bus 0, device 0x1F, function 3, register 0x40 gives 0x001F0340; register 0x100 gives
// 0x00000100001F0300. Arguments are not range-checked, so a function above 255 would spill into
// the device field, and reg is evaluated more than once.
#define EFI_PEI_PCI_CFG_ADDRESS(bus, dev, func, reg) \
  (((UINT64)(bus) << 24) | ((UINT64)(dev) << 16) | ((UINT64)(func) << 8) | \
   ((UINT64)(reg) < 256 ? (UINT64)(reg) : ((UINT64)(reg) << 32)))

typedef enum {
  EfiPeiPciCfgWidthUint8  = 0,
  EfiPeiPciCfgWidthUint16 = 1,
  EfiPeiPciCfgWidthUint32 = 2,
  EfiPeiPciCfgWidthUint64 = 3,
  EfiPeiPciCfgWidthMaximum
} EFI_PEI_PCI_CFG_PPI_WIDTH;

// Little-endian view of the 64-bit value built by EFI_PEI_PCI_CFG_ADDRESS: Register is bits 0-7,
// Bus is bits 24-31 and ExtendedRegister is bits 32-63.
typedef struct {
  UINT8   Register;
  UINT8   Function;
  UINT8   Device;
  UINT8   Bus;
  // Zero means that Register holds the offset; a nonzero value is used in place of Register.
  UINT32  ExtendedRegister;
} EFI_PEI_PCI_CFG_PPI_PCI_ADDRESS;

typedef EFI_STATUS (EFIAPI *EFI_PEI_PCI_CFG2_PPI_IO) (IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_PCI_CFG2_PPI *This, IN EFI_PEI_PCI_CFG_PPI_WIDTH Width, IN UINT64 Address, IN OUT VOID *Buffer);
// Read-modify-write of one register. SetBits and ClearBits point to values of the size given by
// Width, so a pointer to a UINT8 does not suffice for a 32-bit access.
typedef EFI_STATUS (EFIAPI *EFI_PEI_PCI_CFG2_PPI_RW) (IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_PCI_CFG2_PPI *This, IN EFI_PEI_PCI_CFG_PPI_WIDTH Width, IN UINT64 Address, IN VOID *SetBits, IN VOID *ClearBits);

struct _EFI_PEI_PCI_CFG2_PPI {
  EFI_PEI_PCI_CFG2_PPI_IO  Read;
  EFI_PEI_PCI_CFG2_PPI_IO  Write;
  EFI_PEI_PCI_CFG2_PPI_RW  Modify;
  // PCI segment served by this instance. The address format has no segment field, so a caller
  // picks the segment by choosing the PPI instance.
  UINT16                   Segment;
};

//
// PEI services.
//
typedef EFI_STATUS (EFIAPI *EFI_PEI_INSTALL_PPI) (IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);
typedef EFI_STATUS (EFIAPI *EFI_PEI_REINSTALL_PPI) (IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi, IN CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi);
// Instance counts from 0 among the PPIs with the same GUID, so a caller can enumerate them by
// raising it until the call fails. PpiDescriptor may be NULL when only the interface is wanted.
typedef EFI_STATUS (EFIAPI *EFI_PEI_LOCATE_PPI) (IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_GUID *Guid, IN UINTN Instance, IN OUT EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor OPTIONAL, IN OUT VOID **Ppi);
typedef EFI_STATUS (EFIAPI *EFI_PEI_NOTIFY_PPI) (IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
typedef EFI_STATUS (EFIAPI *EFI_PEI_GET_BOOT_MODE) (IN CONST EFI_PEI_SERVICES **PeiServices, OUT EFI_BOOT_MODE *BootMode);
typedef EFI_STATUS (EFIAPI *EFI_PEI_SET_BOOT_MODE) (IN CONST EFI_PEI_SERVICES **PeiServices, IN EFI_BOOT_MODE BootMode);
typedef EFI_STATUS (EFIAPI *EFI_PEI_GET_HOB_LIST) (IN CONST EFI_PEI_SERVICES **PeiServices, OUT VOID **HobList);
// Length includes the HOB header and is 16 bits wide, so with rounding to 8 bytes one HOB can hold
// at most 65528 bytes.
typedef EFI_STATUS (EFIAPI *EFI_PEI_CREATE_HOB) (IN CONST EFI_PEI_SERVICES **PeiServices, IN UINT16 Type, IN UINT16 Length, IN OUT VOID **Hob);
typedef EFI_STATUS (EFIAPI *EFI_PEI_FFS_FIND_NEXT_VOLUME2) (IN CONST EFI_PEI_SERVICES **PeiServices, IN UINTN Instance, OUT EFI_PEI_FV_HANDLE *VolumeHandle);
// FileHandle is both cursor and result: start with a NULL handle for the first match, then pass
// back the returned handle to get the next one.
typedef EFI_STATUS (EFIAPI *EFI_PEI_FFS_FIND_NEXT_FILE2) (IN CONST EFI_PEI_SERVICES **PeiServices, IN EFI_FV_FILETYPE SearchType, IN CONST EFI_PEI_FV_HANDLE FvHandle, IN OUT EFI_PEI_FILE_HANDLE *FileHandle);
typedef EFI_STATUS (EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA2) (IN CONST EFI_PEI_SERVICES **PeiServices, IN EFI_SECTION_TYPE SectionType, IN EFI_PEI_FILE_HANDLE FileHandle, OUT VOID **SectionData);
typedef EFI_STATUS (EFIAPI *EFI_PEI_INSTALL_PEI_MEMORY) (IN CONST EFI_PEI_SERVICES **PeiServices, IN EFI_PHYSICAL_ADDRESS MemoryBegin, IN UINT64 MemoryLength);
// Pages counts 4 KiB units, so 3 asks for 12288 bytes, while AllocatePool takes its size in bytes.
typedef EFI_STATUS (EFIAPI *EFI_PEI_ALLOCATE_PAGES) (IN CONST EFI_PEI_SERVICES **PeiServices, IN EFI_MEMORY_TYPE MemoryType, IN UINTN Pages, OUT EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS (EFIAPI *EFI_PEI_ALLOCATE_POOL) (IN CONST EFI_PEI_SERVICES **PeiServices, IN UINTN Size, OUT VOID **Buffer);
typedef VOID       (EFIAPI *EFI_PEI_COPY_MEM) (IN VOID *Destination, IN VOID *Source, IN UINTN Length);
typedef VOID       (EFIAPI *EFI_PEI_SET_MEM) (IN VOID *Buffer, IN UINTN Size, IN UINT8 Value);
typedef EFI_STATUS (EFIAPI *EFI_PEI_REPORT_STATUS_CODE) (IN CONST EFI_PEI_SERVICES **PeiServices, IN EFI_STATUS_CODE_TYPE Type, IN EFI_STATUS_CODE_VALUE Value, IN UINT32 Instance, IN CONST EFI_GUID *CallerId OPTIONAL, IN CONST EFI_STATUS_CODE_DATA *Data OPTIONAL);
typedef EFI_STATUS (EFIAPI *EFI_PEI_RESET_SYSTEM) (IN CONST EFI_PEI_SERVICES **PeiServices);
// Takes no PeiServices argument, like several of the other services declared here; a cast that
// hides the difference would shift every parameter.
typedef EFI_STATUS (EFIAPI *EFI_PEI_FFS_FIND_BY_NAME) (IN CONST EFI_GUID *FileName, IN EFI_PEI_FV_HANDLE VolumeHandle, OUT EFI_PEI_FILE_HANDLE *FileHandle);
typedef EFI_STATUS (EFIAPI *EFI_PEI_FFS_GET_FILE_INFO) (IN EFI_PEI_FILE_HANDLE FileHandle, OUT EFI_FV_FILE_INFO *FileInfo);
typedef EFI_STATUS (EFIAPI *EFI_PEI_FFS_GET_VOLUME_INFO) (IN EFI_PEI_FV_HANDLE VolumeHandle, OUT EFI_FV_INFO *VolumeInfo);
typedef EFI_STATUS (EFIAPI *EFI_PEI_REGISTER_FOR_SHADOW) (IN EFI_PEI_FILE_HANDLE FileHandle);
typedef EFI_STATUS (EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA3) (IN CONST EFI_PEI_SERVICES **PeiServices, IN EFI_SECTION_TYPE SectionType, IN UINTN SectionInstance, IN EFI_PEI_FILE_HANDLE FileHandle, OUT VOID **SectionData, OUT UINT32 *AuthenticationStatus);
typedef EFI_STATUS (EFIAPI *EFI_PEI_FFS_GET_FILE_INFO2) (IN EFI_PEI_FILE_HANDLE FileHandle, OUT EFI_FV_FILE_INFO2 *FileInfo);
// Has no status to return, and takes no PeiServices, unlike EFI_PEI_RESET_SYSTEM.
typedef VOID       (EFIAPI *EFI_PEI_RESET2_SYSTEM) (IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus, IN UINTN DataSize, IN VOID *ResetData OPTIONAL);
typedef EFI_STATUS (EFIAPI *EFI_PEI_FREE_PAGES) (IN CONST EFI_PEI_SERVICES **PeiServices, IN EFI_PHYSICAL_ADDRESS Memory, IN UINTN Pages);

#define PEI_SERVICES_SIGNATURE  0x5652455320494550ULL  // "PEI SERV"
#define PEI_SPECIFICATION_MAJOR_REVISION  1
#define PEI_SPECIFICATION_MINOR_REVISION  70
// The major number sits in the upper 16 bits, so revisions compare as plain integers: (1 << 16) |
// 70 = 0x00010046.
#define PEI_SERVICES_REVISION  ((PEI_SPECIFICATION_MAJOR_REVISION << 16) | (PEI_SPECIFICATION_MINOR_REVISION))

// Modules call through fixed offsets in this table, so members must not be reordered, removed or
// inserted in the middle.
struct _EFI_PEI_SERVICES {
  EFI_TABLE_HEADER                Hdr;
  EFI_PEI_INSTALL_PPI             InstallPpi;
  EFI_PEI_REINSTALL_PPI           ReInstallPpi;
  EFI_PEI_LOCATE_PPI              LocatePpi;
  EFI_PEI_NOTIFY_PPI              NotifyPpi;
  EFI_PEI_GET_BOOT_MODE           GetBootMode;
  EFI_PEI_SET_BOOT_MODE           SetBootMode;
  EFI_PEI_GET_HOB_LIST            GetHobList;
  EFI_PEI_CREATE_HOB              CreateHob;
  EFI_PEI_FFS_FIND_NEXT_VOLUME2   FfsFindNextVolume;
  EFI_PEI_FFS_FIND_NEXT_FILE2     FfsFindNextFile;
  EFI_PEI_FFS_FIND_SECTION_DATA2  FfsFindSectionData;
  EFI_PEI_INSTALL_PEI_MEMORY      InstallPeiMemory;
  EFI_PEI_ALLOCATE_PAGES          AllocatePages;
  EFI_PEI_ALLOCATE_POOL           AllocatePool;
  EFI_PEI_COPY_MEM                CopyMem;
  EFI_PEI_SET_MEM                 SetMem;
  EFI_PEI_REPORT_STATUS_CODE      ReportStatusCode;
  EFI_PEI_RESET_SYSTEM            ResetSystem;
  // This slot and PciCfg hold pointers to interface structs rather than functions, so a call goes
  // through one more level, and each interface is passed to its own functions as This.
  EFI_PEI_CPU_IO_PPI              *CpuIo;
  EFI_PEI_PCI_CFG2_PPI            *PciCfg;
  EFI_PEI_FFS_FIND_BY_NAME        FfsFindFileByName;
  EFI_PEI_FFS_GET_FILE_INFO       FfsGetFileInfo;
  EFI_PEI_FFS_GET_VOLUME_INFO     FfsGetVolumeInfo;
  EFI_PEI_REGISTER_FOR_SHADOW     RegisterForShadow;
  EFI_PEI_FFS_FIND_SECTION_DATA3  FindSectionData3;
  EFI_PEI_FFS_GET_FILE_INFO2      FfsGetFileInfo2;
  EFI_PEI_RESET2_SYSTEM           ResetSystem2;
  EFI_PEI_FREE_PAGES              FreePages;
};

static_assert (OFFSET_OF (EFI_PEI_SERVICES, InstallPpi) == 24, "first PEI service after the header");
// 18 function pointers come before this slot, so the offset is 24 + 18 * 4 = 96 with 4-byte
// pointers and 24 + 18 * 8 = 168 with 8-byte ones.
static_assert (OFFSET_OF (EFI_PEI_SERVICES, CpuIo) == 24 + 18 * sizeof (VOID *), "CpuIo is the 19th slot");
static_assert (OFFSET_OF (EFI_PEI_SERVICES, FreePages) == 24 + 27 * sizeof (VOID *), "FreePages is the 28th slot");
#if defined(PLATFORM_TARGET_BUILD) && defined(MDE_CPU_IA32)
// Checked only for the IA32 target build, since the absolute sizes assume 4-byte pointers; the
// table comes to 136 bytes.
static_assert (sizeof (EFI_PEI_SERVICES) == 24 + 28 * 4, "IA32 PEI services size");
static_assert (sizeof (EFI_PEI_PPI_DESCRIPTOR) == 12, "IA32 PPI descriptor size");
static_assert (sizeof (EFI_PEI_CPU_IO_PPI) == 20 * 4, "IA32 CPU I/O PPI size");
// Three pointers and the 16-bit Segment make 14 bytes, which alignment rounds up to 16.
static_assert (sizeof (EFI_PEI_PCI_CFG2_PPI) == 16, "IA32 PCI CFG2 PPI size");
#endif

// Declarations only; a module that uses one of these GUIDs must link a definition of it.
extern EFI_GUID  gEfiPeiCpuIoPpiInstalledGuid;
extern EFI_GUID  gEfiPciCfg2PpiGuid;
extern EFI_GUID  gEfiPeiMemoryDiscoveredPpiGuid;
extern EFI_GUID  gEfiPeiMasterBootModePpiGuid;
extern EFI_GUID  gEfiPeiBootInRecoveryModePpiGuid;
extern EFI_GUID  gEfiEndOfPeiSignalPpiGuid;

#endif // PLATFORM_PI_PEI_CIS_H_
