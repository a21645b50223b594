/** @file
  The host bridge: the one table through which host-built firmware reaches the
  simulated machine.

  In the target build the hardware library classes execute instructions (IN,
  OUT, RDMSR, CPUID, ...) and physical addresses are identity-mapped pointers.
  In the host build the same library classes call through this table, which the
  board model fills in. A module loaded as a host image receives the table
  through its exported HostImageAttach() before its entry point runs; unit tests
  install their own fake with HostBridgeInstall().

  The table is plain C so that firmware code and the board model can share it.
**/
#ifndef PLATFORM_HOST_BRIDGE_H_
#define PLATFORM_HOST_BRIDGE_H_

#include <Base.h>

#define HOST_BRIDGE_REVISION  1

///
/// Register record of a software SMI raised with registers (the call stub of
/// the SMI path). The caller fills it, the board dispatches the SMI on the
/// command port and writes back what the handler left in the saved state.
///
typedef struct {
  UINT64  Rax;
  UINT64  Rbx;
  UINT64  Rcx;
  UINT64  Rdx;
  UINT64  Rsi;
  UINT64  Rdi;
  UINT64  Rflags;
} HOST_SMI_REGISTERS;

typedef struct {
  UINT32  Revision;
  UINT32  Size;

  //
  // Physical memory seam. PhysicalToPointer returns a host pointer for
  // [Address, Address + Length) or stops the run with a report naming the
  // address when the range is not plain memory (unmapped, MMIO, straddling).
  // PointerToPhysical stops the run for a pointer outside simulated memory.
  //
  VOID    *(*PhysicalToPointer) (UINT64 Address, UINT64 Length);
  UINT64  (*PointerToPhysical) (const VOID *Pointer);

  //
  // I/O ports, MMIO and PCI configuration (Width is 1, 2, 4 or 8 bytes).
  //
  UINT64  (*IoRead) (UINT16 Port, UINT8 Width);
  VOID    (*IoWrite) (UINT16 Port, UINT8 Width, UINT64 Value);
  UINT64  (*MmioRead) (UINT64 Address, UINT8 Width);
  VOID    (*MmioWrite) (UINT64 Address, UINT8 Width, UINT64 Value);

  //
  // Processor state.
  //
  UINT64  (*ReadMsr) (UINT32 Index);
  VOID    (*WriteMsr) (UINT32 Index, UINT64 Value);
  VOID    (*Cpuid) (UINT32 Leaf, UINT32 SubLeaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);
  BOOLEAN (*GetInterruptState) (VOID);
  VOID    (*SetInterruptState) (BOOLEAN Enabled);
  UINT64  (*ReadControlRegister) (UINT8 Number);                 // CR0, CR3, CR4
  VOID    (*WriteControlRegister) (UINT8 Number, UINT64 Value);
  VOID    (*CacheOperation) (UINT8 Operation);                   // HOST_CACHE_*
  UINT64  (*ReadTsc) (VOID);

  //
  // Time: virtual nanoseconds; a stall advances the board's clock.
  //
  VOID    (*Stall) (UINT64 Nanoseconds);
  UINT64  (*GetTimeNs) (VOID);

  //
  // A dead loop or halt: never returns (the board unwinds the phase).
  //
  VOID    (*DeadLoop) (const CHAR8 *Where);

  //
  // Debug output sink: Length bytes of ASCII text, not terminated.
  //
  VOID    (*DebugWrite) (const CHAR8 *Text, UINTN Length);

  //
  // Software SMI with registers: writes Command to the SMI command port Port
  // with the registers loaded, then reads back the registers the handler left.
  //
  VOID    (*SmiWithRegisters) (UINT16 Port, UINT8 Command, HOST_SMI_REGISTERS *Registers);

  //
  // A pause in a spin (CpuPause, a spin-lock retry): where another processor
  // running firmware in SMM may take over. NULL in tables that predate it.
  //
  VOID    (*Pause) (VOID);
} HOST_BRIDGE;

#define HOST_CACHE_WBINVD  1
#define HOST_CACHE_INVD    2

#ifdef __cplusplus
extern "C" {
#endif

/// The table in use by this module (host build only). Never NULL after attach.
const HOST_BRIDGE *HostBridgeGet (VOID);

/// Installs Bridge as the table of this module (unit tests, image attach).
VOID HostBridgeInstall (const HOST_BRIDGE *Bridge);

/// Exported by every host image: the loader calls it before _ModuleEntryPoint.
VOID HostImageAttach (const HOST_BRIDGE *Bridge);

#ifdef __cplusplus
}
#endif

#endif // PLATFORM_HOST_BRIDGE_H_
