/** @file
  Settings access for images that run in DXE, at runtime and in SMM. The
  calls keep the ordinary settings-library names.
**/
#ifndef FIRMWARE_LIBRARY_DUAL_MODE_PCD_LIB_H_
#define FIRMWARE_LIBRARY_DUAL_MODE_PCD_LIB_H_

#include <Protocol/PcdProtocols.h>

/// The token-space service: SMM database first when in SMM, else the cached
/// or boot-services copy. NULL when none exists.
EFI_PCD_PROTOCOL * EFIAPI LocatePiPcdInterface (VOID);
/// The token-number service by the same rule.
PCD_PROTOCOL *     EFIAPI LocatePcdInterface (VOID);

UINT32  EFIAPI LibPcdGet32 (IN UINTN TokenNumber);
UINT32  EFIAPI LibPcdSet32 (IN UINTN TokenNumber, IN UINT32 Value);
UINT64  EFIAPI LibPcdGetEx64 (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
VOID *  EFIAPI LibPcdGetExPtr (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
UINTN   EFIAPI LibPcdGetExSize (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
UINT64  EFIAPI LibPcdSetEx64 (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN UINT64 Value);
UINT32  EFIAPI LibPcdSetEx32 (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN UINT32 Value);
UINT32  EFIAPI LibPcdGetEx32 (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
UINTN   EFIAPI LibPcdGetNextToken (IN CONST EFI_GUID *Guid OPTIONAL, IN UINTN TokenNumber);

EFI_STATUS EFIAPI DualModePcdLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI DualModePcdLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

#endif // FIRMWARE_LIBRARY_DUAL_MODE_PCD_LIB_H_
