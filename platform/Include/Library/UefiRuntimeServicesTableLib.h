/** @file
  The runtime services table of the running image.
**/
#ifndef PLATFORM_LIBRARY_UEFI_RUNTIME_SERVICES_TABLE_LIB_H_
#define PLATFORM_LIBRARY_UEFI_RUNTIME_SERVICES_TABLE_LIB_H_

#include <Uefi.h>

extern EFI_RUNTIME_SERVICES  *gRT;

EFI_STATUS EFIAPI UefiRuntimeServicesTableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

#endif // PLATFORM_LIBRARY_UEFI_RUNTIME_SERVICES_TABLE_LIB_H_
