/** @file
  Register call stub of the host build: the board's SMI dispatch through
  the host bridge.
**/
#include <Library/SmiCallLib.h>
#include <Host/HostBridge.h>

VOID
EFIAPI
SmiCallWithRegisters (
  IN     UINT16              Port,
  IN OUT SMI_CALL_REGISTERS  *Registers
  )
{
  HOST_SMI_REGISTERS  Host;

  if (Registers == NULL) {
    return;
  }
  Host.Rax    = Registers->Rax;
  Host.Rbx    = Registers->Rbx;
  Host.Rcx    = Registers->Rcx;
  Host.Rdx    = (Registers->Rdx & ~0xFFFFULL) | Port;
  Host.Rsi    = Registers->Rsi;
  Host.Rdi    = Registers->Rdi;
  Host.Rflags = 0x2;
  if (HostBridgeGet ()->SmiWithRegisters == NULL) {
    // No SMM behind the port: like an SMI without a handler, nothing changes.
    return;
  }
  HostBridgeGet ()->SmiWithRegisters (Port, (UINT8)Registers->Rax, &Host);
  Registers->Rax = Host.Rax;
  Registers->Rbx = Host.Rbx;
  Registers->Rcx = Host.Rcx;
  Registers->Rdx = Host.Rdx;
  Registers->Rsi = Host.Rsi;
  Registers->Rdi = Host.Rdi;
}
