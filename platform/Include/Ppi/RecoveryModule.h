/** @file
  Recovery module PPI: in recovery boot mode, after memory is found, the PEI
  core asks it to load the recovery capsule; the module describes the
  capsule's firmware volumes with volume HOBs (and volume information PPIs),
  whose PEIMs the core then dispatches.
**/
#ifndef PLATFORM_PPI_RECOVERY_MODULE_H_
#define PLATFORM_PPI_RECOVERY_MODULE_H_

#include <PiPei.h>

#define EFI_PEI_RECOVERY_MODULE_PPI_GUID \
  { 0xfb6d9542, 0x612d, 0x4f45, { 0x87, 0x2f, 0x5c, 0xff, 0x52, 0xe9, 0x3d, 0xcf } }

typedef struct _EFI_PEI_RECOVERY_MODULE_PPI EFI_PEI_RECOVERY_MODULE_PPI;

typedef EFI_STATUS (EFIAPI *EFI_PEI_LOAD_RECOVERY_CAPSULE) (
  IN EFI_PEI_SERVICES             **PeiServices,
  IN EFI_PEI_RECOVERY_MODULE_PPI  *This
  );

struct _EFI_PEI_RECOVERY_MODULE_PPI {
  EFI_PEI_LOAD_RECOVERY_CAPSULE  LoadRecoveryCapsule;
};

#if defined(PLATFORM_TARGET_BUILD) && defined(MDE_CPU_IA32)
static_assert (sizeof (EFI_PEI_RECOVERY_MODULE_PPI) == 4, "IA32 EFI_PEI_RECOVERY_MODULE_PPI size");
#endif

extern EFI_GUID  gEfiPeiRecoveryModulePpiGuid;

#endif // PLATFORM_PPI_RECOVERY_MODULE_H_
