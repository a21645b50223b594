/** @file
  The PEI capsule service: tells whether capsules wait in memory after a
  warm reset, gathers them into one buffer and describes them in HOBs.
**/
#ifndef PLATFORM_PPI_CAPSULE_H_
#define PLATFORM_PPI_CAPSULE_H_

#include <PiPei.h>

#define EFI_PEI_CAPSULE_PPI_GUID \
  { 0x3ACF33EE, 0xD892, 0x40F4, { 0xA2, 0xFC, 0x38, 0x54, 0xD2, 0xE1, 0x32, 0x3D } }

typedef EFI_STATUS (EFIAPI *EFI_PEI_CAPSULE_COALESCE) (IN EFI_PEI_SERVICES **PeiServices, IN OUT VOID **MemoryBase,
                                                      IN OUT UINTN *MemSize);
typedef EFI_STATUS (EFIAPI *EFI_PEI_CAPSULE_CHECK_CAPSULE_UPDATE) (IN EFI_PEI_SERVICES **PeiServices);
typedef EFI_STATUS (EFIAPI *EFI_PEI_CAPSULE_CREATE_STATE) (IN EFI_PEI_SERVICES **PeiServices, IN VOID *CapsuleBase,
                                                          IN UINTN CapsuleSize);

typedef struct {
  EFI_PEI_CAPSULE_COALESCE              Coalesce;
  EFI_PEI_CAPSULE_CHECK_CAPSULE_UPDATE  CheckCapsuleUpdate;
  EFI_PEI_CAPSULE_CREATE_STATE          CreateState;
} EFI_PEI_CAPSULE_PPI;

#endif // PLATFORM_PPI_CAPSULE_H_
