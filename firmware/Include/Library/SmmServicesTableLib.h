/** @file
  The SMM system table of an image that may run in SMM: gSmst is set only
  when the image runs there.
**/
#ifndef FIRMWARE_LIBRARY_SMM_SERVICES_TABLE_LIB_H_
#define FIRMWARE_LIBRARY_SMM_SERVICES_TABLE_LIB_H_

#include <PiSmm.h>

extern EFI_SMM_SYSTEM_TABLE2  *gSmst;

/// TRUE when the image runs in SMM (gSmst set).
BOOLEAN EFIAPI InSmm (VOID);

EFI_STATUS EFIAPI SmmServicesTableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

#endif // FIRMWARE_LIBRARY_SMM_SERVICES_TABLE_LIB_H_
