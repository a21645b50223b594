/** @file
  Stall PPI.
**/
#ifndef PLATFORM_PPI_STALL_H_
#define PLATFORM_PPI_STALL_H_

#include <PiPei.h>

// Declares the interface through which PEI code waits for a number of microseconds.
#define EFI_PEI_STALL_PPI_GUID \
  { 0x1f4c6f90, 0xb06b, 0x48d8, { 0xa2, 0x01, 0xba, 0xe5, 0xf1, 0xcd, 0x7d, 0x56 } }

typedef struct _EFI_PEI_STALL_PPI EFI_PEI_STALL_PPI;

typedef EFI_STATUS (EFIAPI *EFI_PEI_STALL) (IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_STALL_PPI *This, IN UINTN Microseconds);

struct _EFI_PEI_STALL_PPI {
  // Granularity of the stall in microseconds; a shorter request cannot be timed more finely than
  // this.
  UINTN          Resolution;
  EFI_PEI_STALL  Stall;
};

#if defined(PLATFORM_TARGET_BUILD) && defined(MDE_CPU_IA32)
// Two 4-byte fields, with Resolution first and Stall at offset 4.
static_assert (sizeof (EFI_PEI_STALL_PPI) == 8, "IA32 EFI_PEI_STALL_PPI size");
#endif

extern EFI_GUID  gEfiPeiStallPpiGuid;

#endif // PLATFORM_PPI_STALL_H_
