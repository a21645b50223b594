/** @file
  The BIOS version settings PEIM's interface for its tests.
**/
#ifndef BIOS_VERSION_PCD_PEI_H_
#define BIOS_VERSION_PCD_PEI_H_

#include <PiPei.h>
#include <Library/BvdtLib.h>

/// Capacity (CHAR16 characters, terminator included) of the PEIM's buffers.
#define BIOS_VERSION_PCD_STRING_CAPACITY  64

EFI_STATUS
EFIAPI
BiosVersionPcdPeiEntryPoint (
  IN EFI_PEI_FILE_HANDLE     FileHandle,
  IN CONST EFI_PEI_SERVICES  **PeiServices
  );

#endif // BIOS_VERSION_PCD_PEI_H_
