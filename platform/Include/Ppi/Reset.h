/** @file
  Reset PPI: the PEI services ResetSystem call lands here.
**/
#ifndef PLATFORM_PPI_RESET_H_
#define PLATFORM_PPI_RESET_H_

#include <PiPei.h>

// Declares two reset interfaces whose single member has the same name but a different function
// type, so the GUID used for the lookup decides which structure, and which signature, the caller
// may use.
#define EFI_PEI_RESET_PPI_GUID \
  { 0xef398d58, 0x9dfd, 0x4103, { 0xbf, 0x94, 0x78, 0xc6, 0xf4, 0xfe, 0x71, 0x2f } }

typedef struct {
  EFI_PEI_RESET_SYSTEM  ResetSystem;
} EFI_PEI_RESET_PPI;

#define EFI_PEI_RESET2_PPI_GUID \
  { 0x6cc45765, 0xcce4, 0x42fd, { 0xbc, 0x56, 0x01, 0x1a, 0xaa, 0xc6, 0xc9, 0xa8 } }

typedef struct {
  EFI_PEI_RESET2_SYSTEM  ResetSystem;
} EFI_PEI_RESET2_PPI;

#if defined(PLATFORM_TARGET_BUILD) && defined(MDE_CPU_IA32)
static_assert (sizeof (EFI_PEI_RESET_PPI) == 4, "IA32 EFI_PEI_RESET_PPI size");
#endif

extern EFI_GUID  gEfiPeiResetPpiGuid;
extern EFI_GUID  gEfiPeiReset2PpiGuid;

#endif // PLATFORM_PPI_RESET_H_
