/** @file
  Processor helpers (subset), kept only until the platform layer's own
  header is in the tree.
**/
#ifndef PENDING_BASE_LIB_H_
#define PENDING_BASE_LIB_H_
#include <Base.h>
BOOLEAN EFIAPI SaveAndDisableInterrupts (VOID);
BOOLEAN EFIAPI SetInterruptState (IN BOOLEAN InterruptState);
BOOLEAN EFIAPI GetInterruptState (VOID);
UINT64  EFIAPI AsmReadTsc (VOID);
VOID    EFIAPI CpuPause (VOID);
#endif
