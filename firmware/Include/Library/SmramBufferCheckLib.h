/** @file
  SMRAM buffer check for SMI handlers: a buffer handed in from outside SMM
  is used only when it lies wholly outside SMRAM. The SMRAM ranges are taken
  from the SMM access protocol when the image loads; until they are known
  every buffer is refused.
**/
#ifndef FIRMWARE_LIBRARY_SMRAM_BUFFER_CHECK_LIB_H_
#define FIRMWARE_LIBRARY_SMRAM_BUFFER_CHECK_LIB_H_

#include <Uefi.h>

/// TRUE when [Buffer, Buffer + Length) does not wrap and touches no SMRAM byte.
BOOLEAN EFIAPI SmmIsBufferOutsideSmram (IN EFI_PHYSICAL_ADDRESS Buffer, IN UINT64 Length);

/// Reads the SMRAM ranges through the SMM access protocol (boot services).
EFI_STATUS EFIAPI SmramBufferCheckLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

#endif // FIRMWARE_LIBRARY_SMRAM_BUFFER_CHECK_LIB_H_
