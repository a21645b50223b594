/** @file
  SMM services table library for images loaded both in DXE and in SMM:
  gSmst is the SMM system table when the image runs in SMM, NULL otherwise.
**/
#include <PiSmm.h>
#include <Protocol/SmmBase2.h>
#include <Library/DebugLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>

EFI_SMM_SYSTEM_TABLE2  *gSmst = NULL;

BOOLEAN
EFIAPI
InSmm (
  VOID
  )
{
  return (BOOLEAN)(gSmst != NULL);
}

EFI_STATUS
EFIAPI
SmmServicesTableLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_SMM_BASE2_PROTOCOL  *SmmBase2 = NULL;
  BOOLEAN                 InSmram   = FALSE;

  gSmst = NULL;
  if ((SystemTable == NULL) || (SystemTable->BootServices == NULL)) {
    return EFI_SUCCESS;
  }
  if (EFI_ERROR (SystemTable->BootServices->LocateProtocol (&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&SmmBase2))) {
    return EFI_SUCCESS;
  }
  SmmBase2->InSmm (SmmBase2, &InSmram);
  if (InSmram) {
    SmmBase2->GetSmstLocation (SmmBase2, &gSmst);
    ASSERT (gSmst != ((void *) 0));
  }
  return EFI_SUCCESS;
}
