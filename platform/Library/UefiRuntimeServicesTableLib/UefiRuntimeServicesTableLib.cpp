/** @file
  gRT of the running image.
**/
#include <Library/UefiRuntimeServicesTableLib.h>

EFI_RUNTIME_SERVICES  *gRT = NULL;

EFI_STATUS
EFIAPI
UefiRuntimeServicesTableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  (VOID)ImageHandle;
  // A null system table leaves gRT null, and the constructor still reports success.
  gRT = (SystemTable != NULL) ? SystemTable->RuntimeServices : NULL;
  return EFI_SUCCESS;
}
