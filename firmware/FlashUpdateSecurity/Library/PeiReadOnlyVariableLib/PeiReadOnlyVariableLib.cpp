/** @file
  The read-only variable PPI as PEIMs look it up: no state, one LocatePpi per
  call, so the answer follows the PPI database (the PPI may be installed
  after the caller's first look).
**/
#include <Library/PeiReadOnlyVariableLib.h>
#include <Library/PeiServicesTablePointerLib.h>

EFI_PEI_READ_ONLY_VARIABLE2_PPI *
EFIAPI
GetReadOnlyVariablePpi (
  VOID
  )
{
  CONST EFI_PEI_SERVICES           **PeiServices = GetPeiServicesTablePointer ();
  EFI_PEI_READ_ONLY_VARIABLE2_PPI  *Ppi          = NULL;

  if ((PeiServices == NULL) || (*PeiServices == NULL)) {
    return NULL;
  }

  EFI_STATUS  Status = (*PeiServices)->LocatePpi (PeiServices, &gEfiPeiReadOnlyVariable2PpiGuid, 0, NULL, (VOID **)&Ppi);
  return EFI_ERROR (Status) ? NULL : Ppi;
}
