/** @file
  Processor accessors of the target build: the instructions themselves.
**/
#include <Library/BaseLib.h>

// Implements the processor accessors with inline assembly, so most of them need ring 0. The memory
// clobbers keep the compiler from moving memory accesses across interrupt, MSR, control register
// and cache operations. SaveAndDisableInterrupts and SetInterruptState form a pair: the value
// returned by the first is passed to the second to restore the state. This loop reads a volatile
// variable, so the compiler cannot assume its value, and a debugger can end it by making Index
// nonzero.
VOID EFIAPI CpuDeadLoop (VOID)
{
  volatile UINTN  Index = 0;
  while (Index == 0) {
    __asm__ __volatile__ ("pause");
  }
}

VOID EFIAPI CpuPause (VOID) { __asm__ __volatile__ ("pause"); }
VOID EFIAPI CpuBreakpoint (VOID) { __asm__ __volatile__ ("int $3"); }
// With interrupts disabled, maskable interrupts do not wake the processor from hlt.
VOID EFIAPI CpuSleep (VOID) { __asm__ __volatile__ ("hlt"); }
VOID EFIAPI EnableInterrupts (VOID) { __asm__ __volatile__ ("sti" ::: "memory"); }
VOID EFIAPI DisableInterrupts (VOID) { __asm__ __volatile__ ("cli" ::: "memory"); }

BOOLEAN EFIAPI GetInterruptState (VOID)
{
  UINTN  Flags;
  __asm__ __volatile__ ("pushf\n\tpop %0" : "=r" (Flags) :: "memory");
  // Bit 9 of EFLAGS is IF, the maskable interrupt enable flag.
  return (Flags & BIT9) ? TRUE : FALSE;
}

BOOLEAN EFIAPI SaveAndDisableInterrupts (VOID)
{
  BOOLEAN  State = GetInterruptState ();
  DisableInterrupts ();
  return State;
}

BOOLEAN EFIAPI SetInterruptState (IN BOOLEAN InterruptState)
{
  if (InterruptState) {
    EnableInterrupts ();
  } else {
    DisableInterrupts ();
  }
  return InterruptState;
}

UINT64 EFIAPI AsmReadMsr64 (IN UINT32 Index)
{
  UINT32  Low, High;
  __asm__ __volatile__ ("rdmsr" : "=a" (Low), "=d" (High) : "c" (Index));
  // RDMSR splits the value over EDX:EAX. High is widened before the shift, since shifting a 32-bit
  // value by 32 is undefined; High 1 and Low 2 give 0x100000002.
  return ((UINT64)High << 32) | Low;
}

UINT64 EFIAPI AsmWriteMsr64 (IN UINT32 Index, IN UINT64 Value)
{
  __asm__ __volatile__ ("wrmsr" :: "c" (Index), "a" ((UINT32)Value), "d" ((UINT32)(Value >> 32)) : "memory");
  return Value;
}

UINT32 EFIAPI AsmCpuidEx (IN UINT32 Index, IN UINT32 SubIndex, OUT UINT32 *RegisterEax, OUT UINT32 *RegisterEbx, OUT UINT32 *RegisterEcx, OUT UINT32 *RegisterEdx)
{
  UINT32  Eax, Ebx, Ecx, Edx;
  // CPUID overwrites all four registers, so all are declared as outputs even when the caller wants
  // just one.
  __asm__ __volatile__ ("cpuid" : "=a" (Eax), "=b" (Ebx), "=c" (Ecx), "=d" (Edx) : "a" (Index), "c" (SubIndex));
  if (RegisterEax != NULL) { *RegisterEax = Eax; }
  if (RegisterEbx != NULL) { *RegisterEbx = Ebx; }
  if (RegisterEcx != NULL) { *RegisterEcx = Ecx; }
  if (RegisterEdx != NULL) { *RegisterEdx = Edx; }
  return Index;
}

UINTN EFIAPI AsmReadCr0 (VOID) { UINTN V; __asm__ __volatile__ ("mov %%cr0, %0" : "=r" (V)); return V; }
UINTN EFIAPI AsmReadCr3 (VOID) { UINTN V; __asm__ __volatile__ ("mov %%cr3, %0" : "=r" (V)); return V; }
UINTN EFIAPI AsmReadCr4 (VOID) { UINTN V; __asm__ __volatile__ ("mov %%cr4, %0" : "=r" (V)); return V; }
UINTN EFIAPI AsmWriteCr0 (IN UINTN Cr0) { __asm__ __volatile__ ("mov %0, %%cr0" :: "r" (Cr0) : "memory"); return Cr0; }
UINTN EFIAPI AsmWriteCr3 (IN UINTN Cr3) { __asm__ __volatile__ ("mov %0, %%cr3" :: "r" (Cr3) : "memory"); return Cr3; }
UINTN EFIAPI AsmWriteCr4 (IN UINTN Cr4) { __asm__ __volatile__ ("mov %0, %%cr4" :: "r" (Cr4) : "memory"); return Cr4; }
// Writes modified lines back to memory before invalidating the caches.
VOID EFIAPI AsmWbinvd (VOID) { __asm__ __volatile__ ("wbinvd" ::: "memory"); }
// Discards modified lines without writing them back, so data held only in the cache, stack
// included, is lost.
VOID EFIAPI AsmInvd (VOID) { __asm__ __volatile__ ("invd" ::: "memory"); }

UINT64 EFIAPI AsmReadTsc (VOID)
{
  UINT32  Low, High;
  // RDTSC is not serializing: the processor may read the counter before earlier instructions have
  // finished.
  __asm__ __volatile__ ("rdtsc" : "=a" (Low), "=d" (High));
  return ((UINT64)High << 32) | Low;
}

// Loading CR3 drops the non-global TLB entries; global ones survive while CR4.PGE is set.
VOID EFIAPI CpuFlushTlb (VOID) { AsmWriteCr3 (AsmReadCr3 ()); }
