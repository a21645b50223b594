/** @file
  Where a PEIM finds the PEI services table outside its entry point.
**/
#ifndef PLATFORM_LIBRARY_PEI_SERVICES_TABLE_POINTER_LIB_H_
#define PLATFORM_LIBRARY_PEI_SERVICES_TABLE_POINTER_LIB_H_

#include <PiPei.h>

/// The PEI services table pointer the module was started with (NULL before).
CONST EFI_PEI_SERVICES **EFIAPI GetPeiServicesTablePointer (VOID);

/// Replaces the kept pointer (the PEI core hands a new table after memory
/// is installed).
VOID EFIAPI SetPeiServicesTablePointer (IN CONST EFI_PEI_SERVICES **PeiServicesTablePointer);

/// Library constructor: keeps the pointer the module's entry glue received.
EFI_STATUS EFIAPI PeiServicesTablePointerLibConstructor (IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES **PeiServices);

#endif // PLATFORM_LIBRARY_PEI_SERVICES_TABLE_POINTER_LIB_H_
