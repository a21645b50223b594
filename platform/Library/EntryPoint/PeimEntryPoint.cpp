/** @file
  Entry glue of a PEIM: library constructors, then the module's entry point;
  destructors when the entry point fails.
**/
#include <Library/ModuleEntryPoint.h>

extern "C" EFI_STATUS EFIAPI
_ModuleEntryPoint (IN VOID *Handle, IN VOID *Services)
{
  EFI_PEI_FILE_HANDLE     FileHandle  = (EFI_PEI_FILE_HANDLE)Handle;
  CONST EFI_PEI_SERVICES  **PeiServices = (CONST EFI_PEI_SERVICES **)Services;

  EFI_STATUS  Status = ProcessPeimLibraryConstructorList (FileHandle, PeiServices);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = ProcessPeimEntryPointList (FileHandle, PeiServices);
  if (EFI_ERROR (Status)) {
    ProcessPeimLibraryDestructorList (FileHandle, PeiServices);
  }
  return Status;
}
