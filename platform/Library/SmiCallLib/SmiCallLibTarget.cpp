/** @file
  Register call stub of the target build: the registers are loaded, OUT
  DX,AL raises the SMI, and the registers the handler changed are stored
  back. The compiler saves and restores whatever callee-saved register the
  constraints name (EBX/RBX, ESI/RSI, EDI/RDI).
**/
#include <Library/SmiCallLib.h>

VOID
EFIAPI
SmiCallWithRegisters (
  IN     UINT16              Port,
  IN OUT SMI_CALL_REGISTERS  *Registers
  )
{
  UINTN  Rax;
  UINTN  Rbx;
  UINTN  Rcx;
  UINTN  Rdx;
  UINTN  Rsi;
  UINTN  Rdi;

  if (Registers == NULL) {
    return;
  }
  Rax = (UINTN)Registers->Rax;
  Rbx = (UINTN)Registers->Rbx;
  Rcx = (UINTN)Registers->Rcx;
  Rdx = ((UINTN)Registers->Rdx & ~(UINTN)0xFFFF) | Port;
  Rsi = (UINTN)Registers->Rsi;
  Rdi = (UINTN)Registers->Rdi;
  __asm__ __volatile__ (
    "outb %%al, %%dx"
    : "+a" (Rax), "+b" (Rbx), "+c" (Rcx), "+d" (Rdx), "+S" (Rsi), "+D" (Rdi)
    :
    : "memory", "cc");
  Registers->Rax = Rax;
  Registers->Rbx = Rbx;
  Registers->Rcx = Rcx;
  Registers->Rdx = Rdx;
  Registers->Rsi = Rsi;
  Registers->Rdi = Rdi;
}
