/** @file
  SMM SPS BIOS library: forwards to the SMM SPS ME upgrade-support service,
  located on first use and kept. Every call answers EFI_UNSUPPORTED when SPS
  support is built out and EFI_NOT_STARTED while the service is missing.
**/
#ifndef FIRMWARE_LIBRARY_SMM_SPS_BIOS_LIB_H_
#define FIRMWARE_LIBRARY_SMM_SPS_BIOS_LIB_H_

#include <Uefi/UefiBaseType.h>

EFI_STATUS EFIAPI SmmSpsBiosMeRegionWriteHook (IN UINTN Address, IN UINTN Size);
EFI_STATUS EFIAPI SmmSpsBiosUpgradeComplete (VOID);
EFI_STATUS EFIAPI SmmSpsBiosGetProtectMap (OUT VOID *Buffer, IN OUT UINT32 *Count);
VOID       EFIAPI SmmSpsBiosCmosWrite (IN UINT16 IndexPort, IN UINT16 DataPort, IN UINT8 Index, IN UINT8 Value);
/// Forgets the kept service (a new SMM run, or tests).
VOID       EFIAPI SmmSpsBiosLibReset (VOID);

#endif // FIRMWARE_LIBRARY_SMM_SPS_BIOS_LIB_H_
