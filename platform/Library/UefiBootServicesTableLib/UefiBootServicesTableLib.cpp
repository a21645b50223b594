/** @file
  gImageHandle, gST and gBS of the running image.
**/
#include <Library/UefiBootServicesTableLib.h>

EFI_HANDLE         gImageHandle = NULL;
EFI_SYSTEM_TABLE   *gST         = NULL;
EFI_BOOT_SERVICES  *gBS         = NULL;

EFI_STATUS
EFIAPI
UefiBootServicesTableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  gImageHandle = ImageHandle;
  gST          = SystemTable;
  gBS          = (SystemTable != NULL) ? SystemTable->BootServices : NULL;
  return EFI_SUCCESS;
}
