/** @file
  The SMM system table (EFI_SMM_SYSTEM_TABLE2) and the SMM CPU I/O protocol it
  embeds, plus the handler entry point type of SMI handlers.
**/
#ifndef PLATFORM_PI_SMM_CIS_H_
#define PLATFORM_PI_SMM_CIS_H_

#include <Uefi/UefiServiceTables.h>
#include <Pi/PiMultiPhase.h>

// Defines the binary contract between SMM drivers and the SMM core. A driver reaches services
// through one EFI_SMM_SYSTEM_TABLE2: pools, pages, protocols, CPU I/O and SMI handler
// registration. SmiHandlerRegister takes a handler and returns a dispatch handle; SmiManage runs
// the handlers of a type and SmiHandlerUnRegister takes that handle back. Callers use fixed
// offsets, so the asserts near the end pin the layout.
typedef struct _EFI_SMM_SYSTEM_TABLE2 EFI_SMM_SYSTEM_TABLE2;
typedef struct _EFI_SMM_CPU_IO2_PROTOCOL EFI_SMM_CPU_IO2_PROTOCOL;

// Brace initializer for an EFI_GUID object; code that needs a pointer passes the address of
// gEfiSmmCpuIo2ProtocolGuid.
#define EFI_SMM_CPU_IO2_PROTOCOL_GUID \
  { 0x3242A9D8, 0xCE70, 0x4AA0, { 0x95, 0x5D, 0x5E, 0x7B, 0x14, 0x0D, 0xE4, 0xD2 } }

// Each value is the base-2 logarithm of the access size in bytes: SMM_IO_UINT32 is 2, and 1 << 2
// gives 4 bytes.
typedef enum {
  SMM_IO_UINT8  = 0,
  SMM_IO_UINT16 = 1,
  SMM_IO_UINT32 = 2,
  SMM_IO_UINT64 = 3
} EFI_SMM_IO_WIDTH;

// Count is in units of Width, not bytes, so Buffer must hold Count << Width bytes: 3 accesses of
// SMM_IO_UINT32 need 12.
typedef EFI_STATUS (EFIAPI *EFI_SMM_CPU_IO2) (IN CONST EFI_SMM_CPU_IO2_PROTOCOL *This, IN EFI_SMM_IO_WIDTH Width, IN UINT64 Address, IN UINTN Count, IN OUT VOID *Buffer);

typedef struct {
  EFI_SMM_CPU_IO2  Read;
  EFI_SMM_CPU_IO2  Write;
} EFI_SMM_IO_ACCESS2;

struct _EFI_SMM_CPU_IO2_PROTOCOL {
  EFI_SMM_IO_ACCESS2  Mem;
  EFI_SMM_IO_ACCESS2  Io;
};

// Returns nothing, so a procedure run on another processor has to report its result through
// Buffer.
typedef VOID (EFIAPI *EFI_AP_PROCEDURE) (IN OUT VOID *Buffer);

typedef EFI_STATUS (EFIAPI *EFI_SMM_INSTALL_CONFIGURATION_TABLE2) (IN CONST EFI_SMM_SYSTEM_TABLE2 *SystemTable, IN CONST EFI_GUID *Guid, IN VOID *Table, IN UINTN TableSize);
typedef EFI_STATUS (EFIAPI *EFI_SMM_STARTUP_THIS_AP) (IN EFI_AP_PROCEDURE Procedure, IN UINTN CpuNumber, IN OUT VOID *ProcArguments OPTIONAL);
typedef EFI_STATUS (EFIAPI *EFI_SMM_NOTIFY_FN) (IN CONST EFI_GUID *Protocol, IN VOID *Interface, IN EFI_HANDLE Handle);
typedef EFI_STATUS (EFIAPI *EFI_SMM_REGISTER_PROTOCOL_NOTIFY) (IN CONST EFI_GUID *Protocol, IN EFI_SMM_NOTIFY_FN Function, OUT VOID **Registration);
// CommBufferSize is a pointer because a handler may change the size; it holds the input size on
// the call and the returned size afterwards.
typedef EFI_STATUS (EFIAPI *EFI_SMM_INTERFACE_MANAGE) (IN CONST EFI_GUID *HandlerType, IN CONST VOID *Context OPTIONAL, IN OUT VOID *CommBuffer OPTIONAL, IN OUT UINTN *CommBufferSize OPTIONAL);

///
/// An SMI handler: DispatchHandle names the registration, Context is what
/// the dispatcher passes (for software SMIs an EFI_SMM_SW_CONTEXT).
///
typedef EFI_STATUS (EFIAPI *EFI_SMM_HANDLER_ENTRY_POINT2) (IN EFI_HANDLE DispatchHandle, IN CONST VOID *Context OPTIONAL, IN OUT VOID *CommBuffer OPTIONAL, IN OUT UINTN *CommBufferSize OPTIONAL);

// A NULL HandlerType registers a root handler, which is not tied to one GUID. Keep DispatchHandle:
// it is the only argument unregistering takes.
typedef EFI_STATUS (EFIAPI *EFI_SMM_INTERRUPT_REGISTER) (IN EFI_SMM_HANDLER_ENTRY_POINT2 Handler, IN CONST EFI_GUID *HandlerType OPTIONAL, OUT EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS (EFIAPI *EFI_SMM_INTERRUPT_UNREGISTER) (IN EFI_HANDLE DispatchHandle);

#define EFI_INTERRUPT_PENDING              ENCODE_ERROR (0)
#define EFI_WARN_INTERRUPT_SOURCE_PENDING  ENCODE_WARNING (0)
#define EFI_WARN_INTERRUPT_SOURCE_QUIESCED ENCODE_WARNING (1)

#define SMM_SMST_SIGNATURE  SIGNATURE_32 ('S', 'M', 'S', 'T')
#define EFI_SMM_SYSTEM_TABLE2_REVISION  ((1 << 16) | 10)

struct _EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER                      Hdr;
  CHAR16                                *SmmFirmwareVendor;
  UINT32                                SmmFirmwareRevision;
  EFI_SMM_INSTALL_CONFIGURATION_TABLE2  SmmInstallConfigurationTable;
  EFI_SMM_CPU_IO2_PROTOCOL              SmmIo;
  EFI_ALLOCATE_POOL                     SmmAllocatePool;
  EFI_FREE_POOL                         SmmFreePool;
  EFI_ALLOCATE_PAGES                    SmmAllocatePages;
  EFI_FREE_PAGES                        SmmFreePages;
  EFI_SMM_STARTUP_THIS_AP               SmmStartupThisAp;
  UINTN                                 CurrentlyExecutingCpu;
  UINTN                                 NumberOfCpus;
  // Runs parallel to CpuSaveState: entry n is the byte size of the save area that CpuSaveState[n]
  // points to, with n below NumberOfCpus.
  UINTN                                 *CpuSaveStateSize;
  VOID                                  **CpuSaveState;
  UINTN                                 NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE               *SmmConfigurationTable;
  EFI_INSTALL_PROTOCOL_INTERFACE        SmmInstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE      SmmUninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL                   SmmHandleProtocol;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY      SmmRegisterProtocolNotify;
  EFI_LOCATE_HANDLE                     SmmLocateHandle;
  EFI_LOCATE_PROTOCOL                   SmmLocateProtocol;
  EFI_SMM_INTERFACE_MANAGE              SmiManage;
  EFI_SMM_INTERRUPT_REGISTER            SmiHandlerRegister;
  EFI_SMM_INTERRUPT_UNREGISTER          SmiHandlerUnRegister;
};

// These five fields have the same types and order as SmmStartupThisAp to CpuSaveState in the
// system table, so they can be carried over one by one on SMM entry.
typedef struct {
  EFI_SMM_STARTUP_THIS_AP  SmmStartupThisAp;
  UINTN                    CurrentlyExecutingCpu;
  UINTN                    NumberOfCpus;
  UINTN                    *CpuSaveStateSize;
  VOID                     **CpuSaveState;
} EFI_SMM_ENTRY_CONTEXT;

typedef VOID (EFIAPI *EFI_SMM_ENTRY_POINT) (IN CONST EFI_SMM_ENTRY_CONTEXT *SmmEntryContext);

static_assert (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmIo) == 24 + 3 * sizeof (VOID *), "SmmIo follows the configuration-table service");
#if defined(PLATFORM_TARGET_BUILD) && defined(MDE_CPU_IA32)
// 27 slots of 4 bytes after the 24-byte header end at 132; alignment to 8 pads that to 136.
static_assert (sizeof (EFI_SMM_SYSTEM_TABLE2) == 24 + 27 * 4 + 4, "IA32 SMST size (the header's UINT64 aligns the table to 8)");
#endif
#if defined(PLATFORM_TARGET_BUILD) && defined(MDE_CPU_X64)
// SmmIo is embedded by value and counts as 4 of the 27 slots; the 32-bit revision is padded to a
// full slot. 24 + 216 gives 240 bytes.
static_assert (sizeof (EFI_SMM_SYSTEM_TABLE2) == 24 + 27 * 8, "X64 SMST size");
#endif

extern EFI_GUID  gEfiSmmCpuIo2ProtocolGuid;

#endif // PLATFORM_PI_SMM_CIS_H_
