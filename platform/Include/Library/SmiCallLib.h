/** @file
  Register call stub of the software-SMI path: loads the general registers,
  writes the SMI value (AL) to an SMI command port and reads back what the
  SMM handler left in the registers.

  Target build: inline assembly around OUT DX,AL. Host build: the host
  bridge's SmiWithRegisters, which dispatches into the simulated SMM.
**/
#ifndef PLATFORM_SMI_CALL_LIB_H_
#define PLATFORM_SMI_CALL_LIB_H_

#include <Base.h>

///
/// The register block of one software SMI. On entry DX is replaced by the
/// port; every other register is loaded as given. On return every field
/// holds the register as the handler left it.
///
typedef struct {
  UINT64  Rax;
  UINT64  Rbx;
  UINT64  Rcx;
  UINT64  Rdx;
  UINT64  Rsi;
  UINT64  Rdi;
} SMI_CALL_REGISTERS;

/**
  Raise one software SMI: load the registers of Registers (with DX = Port,
  the upper bits of RDX kept), execute OUT DX,AL and store the registers
  back. Preserves every register the calling convention asks a callee to
  keep.
**/
VOID
EFIAPI
SmiCallWithRegisters (
  IN     UINT16              Port,
  IN OUT SMI_CALL_REGISTERS  *Registers
  );

#endif // PLATFORM_SMI_CALL_LIB_H_
