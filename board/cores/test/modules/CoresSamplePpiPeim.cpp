// Sample PEIM: installs SAMPLE_PPI and leaves a GUID HOB for DXE.
#include <PiPei.h>

#include "SampleHelpers.h"
#include "SampleModules.h"

// Records the boot mode and a greeting in a GUID HOB, then installs a PPI. Installation comes
// last, so a failure in an earlier step returns without it.
static EFI_GUID mSamplePpiGuid = SAMPLE_PPI_GUID;
static EFI_GUID mSampleHobGuid = SAMPLE_HOB_GUID;
static SAMPLE_PPI mSamplePpi = { SAMPLE_PPI_MAGIC };
// The PEI core keeps pointers to the descriptor rather than a copy, so it needs static storage.
static EFI_PEI_PPI_DESCRIPTOR mSamplePpiList = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &mSamplePpiGuid,
  &mSamplePpi
};

EFI_STATUS EFIAPI CoresSamplePpiPeimEntry (EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES **PeiServices)
{
  (void)FileHandle;
  EFI_BOOT_MODE  BootMode = 0;
  EFI_STATUS     Status = (*PeiServices)->GetBootMode (PeiServices, &BootMode);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  EFI_HOB_GUID_TYPE  *Hob = NULL;
  Status = (*PeiServices)->CreateHob (PeiServices, EFI_HOB_TYPE_GUID_EXTENSION,
             (UINT16)(sizeof (EFI_HOB_GUID_TYPE) + sizeof (SAMPLE_HOB_DATA)), (VOID **)&Hob);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Hob->Name = mSampleHobGuid;
  // The data starts right after the HOB header, within the length requested above.
  SAMPLE_HOB_DATA  *Data = (SAMPLE_HOB_DATA *)(Hob + 1);
  Data->Magic = SAMPLE_HOB_MAGIC;
  Data->BootMode = BootMode;
  const CHAR8  Text[] = "hello from PEI";
  // The size includes the terminating null: 15 bytes into the 24 of Text.
  for (UINTN i = 0; i < sizeof (Text); i++) {
    Data->Text[i] = Text[i];
  }
  return (*PeiServices)->InstallPpi (PeiServices, &mSamplePpiList);
}
