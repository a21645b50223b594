/** @file
  Entry glue of DXE, SMM, runtime and UEFI drivers: library constructors,
  the module's entry point, destructors when it fails; the module's unload
  hook (if any) is registered in its loaded-image protocol and runs the
  destructors after a successful unload.
**/
#include <Library/ModuleEntryPoint.h>
#include <Protocol/LoadedImage.h>

namespace {

EFI_SYSTEM_TABLE  *mEntrySystemTable = NULL;

EFI_STATUS
EFIAPI
DriverUnloadHandler (IN EFI_HANDLE ImageHandle)
{
  EFI_STATUS  Status = ProcessModuleUnloadList (ImageHandle);
  if (!EFI_ERROR (Status)) {
    ProcessLibraryDestructorList (ImageHandle, mEntrySystemTable);
  }
  return Status;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI
_ModuleEntryPoint (IN VOID *Handle, IN VOID *Services)
{
  EFI_HANDLE        ImageHandle = (EFI_HANDLE)Handle;
  EFI_SYSTEM_TABLE  *SystemTable = (EFI_SYSTEM_TABLE *)Services;

  mEntrySystemTable = SystemTable;
  if (ModuleHasUnloadHook () && (SystemTable != NULL) && (SystemTable->BootServices != NULL)) {
    EFI_LOADED_IMAGE_PROTOCOL  *LoadedImage = NULL;
    EFI_STATUS                 Status       = SystemTable->BootServices->HandleProtocol (ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&LoadedImage);
    if (!EFI_ERROR (Status) && (LoadedImage != NULL)) {
      LoadedImage->Unload = DriverUnloadHandler;
    }
  }

  EFI_STATUS  Status = ProcessLibraryConstructorList (ImageHandle, SystemTable);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = ProcessModuleEntryPointList (ImageHandle, SystemTable);
  if (EFI_ERROR (Status)) {
    ProcessLibraryDestructorList (ImageHandle, SystemTable);
  }
  return Status;
}
