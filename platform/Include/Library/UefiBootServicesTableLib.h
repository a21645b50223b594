/** @file
  The image handle, system table and boot services of the running image,
  set before any other library constructor runs.
**/
#ifndef PLATFORM_LIBRARY_UEFI_BOOT_SERVICES_TABLE_LIB_H_
#define PLATFORM_LIBRARY_UEFI_BOOT_SERVICES_TABLE_LIB_H_

#include <Uefi.h>

extern EFI_HANDLE         gImageHandle;
extern EFI_SYSTEM_TABLE   *gST;
extern EFI_BOOT_SERVICES  *gBS;

EFI_STATUS EFIAPI UefiBootServicesTableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

#endif // PLATFORM_LIBRARY_UEFI_BOOT_SERVICES_TABLE_LIB_H_
