/** @file
  Processor accessors of the host build: every one goes through the host
  bridge to the board model.
**/
#include <Library/BaseLib.h>
#include <Host/HostBridge.h>

// Implements the processor accessors by calls into the host bridge, so no privileged instruction
// runs in the host process. Each accessor fetches the bridge anew and keeps no state here.
// Interrupt state, MSRs, control registers, caches and the time stamp thus live behind the bridge,
// and writers return the value they were given without reading it back.
VOID EFIAPI CpuDeadLoop (VOID)
{
  HostBridgeGet ()->DeadLoop ("CpuDeadLoop");
  // The board unwinds a dead loop; if it ever returns, stop here for good.
  __builtin_trap ();
}

VOID EFIAPI CpuPause (VOID)
{
  const HOST_BRIDGE  *Bridge = HostBridgeGet ();
  // Pause counts as present only if the bridge's declared Size reaches past the end of that field;
  // a shorter structure must not be read there. The size test therefore comes before the NULL
  // test, and without the function the pause does nothing.
  if ((Bridge->Size >= OFFSET_OF (HOST_BRIDGE, Pause) + sizeof (Bridge->Pause)) && (Bridge->Pause != NULL)) {
    Bridge->Pause ();
  }
}
// Does not return, unlike a breakpoint instruction that a debugger can continue from.
VOID EFIAPI CpuBreakpoint (VOID) { HostBridgeGet ()->DeadLoop ("CpuBreakpoint"); __builtin_trap (); }
// Returns at once, so a loop around it spins instead of waiting for an interrupt.
VOID EFIAPI CpuSleep (VOID) { }

VOID EFIAPI EnableInterrupts (VOID) { HostBridgeGet ()->SetInterruptState (TRUE); }
VOID EFIAPI DisableInterrupts (VOID) { HostBridgeGet ()->SetInterruptState (FALSE); }
BOOLEAN EFIAPI GetInterruptState (VOID) { return HostBridgeGet ()->GetInterruptState (); }

BOOLEAN EFIAPI SaveAndDisableInterrupts (VOID)
{
  // Read before disabling; afterwards the earlier state would be lost and the caller could not
  // restore it.
  BOOLEAN  State = GetInterruptState ();
  DisableInterrupts ();
  return State;
}

BOOLEAN EFIAPI SetInterruptState (IN BOOLEAN InterruptState)
{
  // Reduces any nonzero value to TRUE for the bridge, while the caller gets its own value back.
  HostBridgeGet ()->SetInterruptState (InterruptState ? TRUE : FALSE);
  return InterruptState;
}

UINT64 EFIAPI AsmReadMsr64 (IN UINT32 Index) { return HostBridgeGet ()->ReadMsr (Index); }

UINT64 EFIAPI AsmWriteMsr64 (IN UINT32 Index, IN UINT64 Value)
{
  HostBridgeGet ()->WriteMsr (Index, Value);
  return Value;
}

UINT32 EFIAPI AsmCpuidEx (IN UINT32 Index, IN UINT32 SubIndex, OUT UINT32 *RegisterEax, OUT UINT32 *RegisterEbx, OUT UINT32 *RegisterEcx, OUT UINT32 *RegisterEdx)
{
  // Locals let the bridge store all four registers although each output pointer may be NULL; they
  // also give zeros if it leaves one unset.
  UINT32  Eax = 0, Ebx = 0, Ecx = 0, Edx = 0;
  HostBridgeGet ()->Cpuid (Index, SubIndex, &Eax, &Ebx, &Ecx, &Edx);
  if (RegisterEax != NULL) { *RegisterEax = Eax; }
  if (RegisterEbx != NULL) { *RegisterEbx = Ebx; }
  if (RegisterEcx != NULL) { *RegisterEcx = Ecx; }
  if (RegisterEdx != NULL) { *RegisterEdx = Edx; }
  return Index;
}

UINTN EFIAPI AsmReadCr0 (VOID) { return (UINTN)HostBridgeGet ()->ReadControlRegister (0); }
UINTN EFIAPI AsmReadCr3 (VOID) { return (UINTN)HostBridgeGet ()->ReadControlRegister (3); }
UINTN EFIAPI AsmReadCr4 (VOID) { return (UINTN)HostBridgeGet ()->ReadControlRegister (4); }
UINTN EFIAPI AsmWriteCr0 (IN UINTN Cr0) { HostBridgeGet ()->WriteControlRegister (0, Cr0); return Cr0; }
UINTN EFIAPI AsmWriteCr3 (IN UINTN Cr3) { HostBridgeGet ()->WriteControlRegister (3, Cr3); return Cr3; }
UINTN EFIAPI AsmWriteCr4 (IN UINTN Cr4) { HostBridgeGet ()->WriteControlRegister (4, Cr4); return Cr4; }
VOID EFIAPI AsmWbinvd (VOID) { HostBridgeGet ()->CacheOperation (HOST_CACHE_WBINVD); }
VOID EFIAPI AsmInvd (VOID) { HostBridgeGet ()->CacheOperation (HOST_CACHE_INVD); }
UINT64 EFIAPI AsmReadTsc (VOID) { return HostBridgeGet ()->ReadTsc (); }
// Rewrites CR3 with its own value, so the bridge sees an ordinary control register write.
VOID EFIAPI CpuFlushTlb (VOID) { AsmWriteCr3 (AsmReadCr3 ()); }
