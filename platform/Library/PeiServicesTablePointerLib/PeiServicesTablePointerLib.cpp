/** @file
  PEI services table pointer kept by the module: set by the library
  constructor from the entry glue's arguments.
**/
#include <Library/PeiServicesTablePointerLib.h>

namespace {
CONST EFI_PEI_SERVICES  **mPeiServices = NULL;
} // namespace

CONST EFI_PEI_SERVICES **
EFIAPI
GetPeiServicesTablePointer (
  VOID
  )
{
  return mPeiServices;
}

VOID
EFIAPI
SetPeiServicesTablePointer (
  IN CONST EFI_PEI_SERVICES  **PeiServicesTablePointer
  )
{
  mPeiServices = PeiServicesTablePointer;
}

EFI_STATUS
EFIAPI
PeiServicesTablePointerLibConstructor (
  IN EFI_PEI_FILE_HANDLE     FileHandle,
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  (void)FileHandle;
  mPeiServices = PeiServices;
  return EFI_SUCCESS;
}
