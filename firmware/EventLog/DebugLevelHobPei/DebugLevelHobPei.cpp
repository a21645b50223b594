/** @file
  Turns the board's debug-level setting into DEBUG_MASK_HOB once the
  read-only variable PPI is installed, so that DXE and SMM modules that start
  before the variable service can print at the chosen level.

  First board variant: byte 4007 of "Setup". Second board variant:
  "DebugMessageConfig"; when the print-level library has already built the
  HOB in this boot, no second one is made.
**/
#include <PiPei.h>
#include <Ppi/ReadOnlyVariable2.h>
#include <Library/DebugLevelLib.h>

#ifndef BOARD_VARIANT
#define BOARD_VARIANT  1
#endif

EFI_STATUS
EFIAPI
DebugLevelHobOnVariablePpi (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *NotifyDescriptor,
  IN VOID                       *Ppi
  );

namespace {

EFI_PEI_NOTIFY_DESCRIPTOR  mVariablePpiNotify = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gEfiPeiReadOnlyVariable2PpiGuid,
  DebugLevelHobOnVariablePpi
};

} // namespace

EFI_STATUS
EFIAPI
DebugLevelHobOnVariablePpi (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *NotifyDescriptor,
  IN VOID                       *Ppi
  )
{
  (void)NotifyDescriptor;
  (void)Ppi;

  CONST EFI_PEI_SERVICES           **Services = (CONST EFI_PEI_SERVICES **)PeiServices;
  EFI_PEI_READ_ONLY_VARIABLE2_PPI  *Variable = NULL;

  EFI_STATUS  Status = (*Services)->LocatePpi (Services, &gEfiPeiReadOnlyVariable2PpiGuid, 0, NULL, (VOID **)&Variable);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // On the stack: a PEIM may run in place from flash, with no writable globals.
  UINT8   mVariableBuffer[SETUP_VARIABLE_SIZE_V1];
  UINT32  Mask;
  UINTN   Size;
  if constexpr (BOARD_VARIANT == 1) {
    Size   = SETUP_VARIABLE_SIZE_V1;
    Status = Variable->GetVariable (Variable, SETUP_VARIABLE_NAME, &gSystemConfigurationGuid, NULL, &Size, mVariableBuffer);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    // A variable too short to hold the selector maps like an unknown one.
    Mask = DebugLevelToPrintMask ((Size > SETUP_DEBUG_PRINT_LEVEL) ? mVariableBuffer[SETUP_DEBUG_PRINT_LEVEL] : 0xFF);
  } else {
    VOID  *HobList = NULL;
    if (!EFI_ERROR ((*Services)->GetHobList (Services, &HobList)) && DebugMaskFindInHobList (HobList, &Mask)) {
      return EFI_SUCCESS;
    }

    Size   = sizeof (DEBUG_MESSAGE_CONFIG);
    Status = Variable->GetVariable (Variable, DEBUG_MESSAGE_CONFIG_NAME, &gDebugMaskHobGuid, NULL, &Size, mVariableBuffer);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    if (Size < sizeof (DEBUG_MESSAGE_CONFIG)) {
      return EFI_NOT_FOUND;
    }

    Mask = DebugMessageConfigToPrintMask ((const DEBUG_MESSAGE_CONFIG *)mVariableBuffer, DEBUG_MASK_DEFAULT);
  }

  DEBUG_MASK_HOB  *Hob = NULL;
  if (!EFI_ERROR ((*Services)->CreateHob (Services, EFI_HOB_TYPE_GUID_EXTENSION, DEBUG_MASK_HOB_LENGTH, (VOID **)&Hob)) &&
      (Hob != NULL))
  {
    Hob->Name      = gDebugMaskHobGuid;
    Hob->DebugMask = Mask;
    Hob->Reserved1 = 0;
  }

  return Status;
}

EFI_STATUS
EFIAPI
DebugLevelHobPeiEntryPoint (
  IN EFI_PEI_FILE_HANDLE     FileHandle,
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  (void)FileHandle;
  return (*PeiServices)->NotifyPpi (PeiServices, &mVariablePpiNotify);
}
