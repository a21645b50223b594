/** @file
  Entry glue of a UEFI application: constructors, entry point, destructors
  (an application is unloaded as soon as it returns).
**/
#include <Library/ModuleEntryPoint.h>

extern "C" EFI_STATUS EFIAPI
_ModuleEntryPoint (IN VOID *Handle, IN VOID *Services)
{
  EFI_HANDLE        ImageHandle = (EFI_HANDLE)Handle;
  EFI_SYSTEM_TABLE  *SystemTable = (EFI_SYSTEM_TABLE *)Services;

  EFI_STATUS  Status = ProcessLibraryConstructorList (ImageHandle, SystemTable);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = ProcessModuleEntryPointList (ImageHandle, SystemTable);
  ProcessLibraryDestructorList (ImageHandle, SystemTable);
  return Status;
}
