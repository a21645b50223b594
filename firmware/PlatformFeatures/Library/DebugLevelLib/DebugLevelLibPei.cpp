/** @file
  Print level in PEI. Keeps no state: PEIMs may run from flash, so the mask is
  worked out again on every call.

  First board variant: byte 4007 of "Setup" through the read-only variable
  PPI. Second board variant: DEBUG_MASK_HOB when it exists, otherwise
  "DebugMessageConfig", and the HOB is built from the answer so that later
  calls and the DXE phase find it.
**/
#include <PiPei.h>
#include <Ppi/ReadOnlyVariable2.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Library/PeiReadOnlyVariableLib.h>
#include <Library/DebugLevelLib.h>
#include <Library/DebugPrintErrorLevelLib.h>

#ifndef BOARD_VARIANT
#define BOARD_VARIANT  1
#endif

namespace {

[[maybe_unused]] UINT32
SetupSelectorMask (
  EFI_PEI_READ_ONLY_VARIABLE2_PPI  *Ppi
  )
{
  UINT8  Setup[SETUP_VARIABLE_SIZE_V1];
  UINTN  Size = sizeof (Setup);

  for (UINTN Index = 0; Index < sizeof (Setup); Index++) {
    Setup[Index] = 0;
  }

  EFI_STATUS  Status = Ppi->GetVariable (Ppi, SETUP_VARIABLE_NAME, &gSystemConfigurationGuid, NULL, &Size, Setup);
  //
  // A variable too short to hold the selector counts as a failed read.
  //
  if (EFI_ERROR (Status) || (Size <= SETUP_DEBUG_PRINT_LEVEL)) {
    return DEBUG_MASK_DEFAULT;
  }

  return DebugLevelToPrintMask (Setup[SETUP_DEBUG_PRINT_LEVEL]);
}

} // namespace

UINT32
EFIAPI
GetDebugPrintErrorLevel (
  VOID
  )
{
  if constexpr (BOARD_VARIANT == 1) {
    EFI_PEI_READ_ONLY_VARIABLE2_PPI  *Ppi = GetReadOnlyVariablePpi ();
    return (Ppi == NULL) ? DEBUG_MASK_DEFAULT : SetupSelectorMask (Ppi);
  } else {
    CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();
    if (PeiServices == NULL) {
      return DEBUG_MASK_DEFAULT;
    }

    VOID    *HobList = NULL;
    UINT32  Mask     = DEBUG_MASK_DEFAULT;
    if (!EFI_ERROR ((*PeiServices)->GetHobList (PeiServices, &HobList)) &&
        DebugMaskFindInHobList (HobList, &Mask))
    {
      return Mask;
    }

    EFI_PEI_READ_ONLY_VARIABLE2_PPI  *Ppi = GetReadOnlyVariablePpi ();
    if (Ppi == NULL) {
      return DEBUG_MASK_DEFAULT;
    }

    DEBUG_MESSAGE_CONFIG  Config;
    UINTN                 Size = sizeof (Config);
    EFI_STATUS            Status = Ppi->GetVariable (Ppi, DEBUG_MESSAGE_CONFIG_NAME, &gDebugMaskHobGuid, NULL, &Size, &Config);
    if (EFI_ERROR (Status) || (Size < sizeof (Config))) {
      return DEBUG_MASK_DEFAULT;
    }

    Mask = DebugMessageConfigToPrintMask (&Config, DEBUG_MASK_DEFAULT);

    DEBUG_MASK_HOB  *Hob = NULL;
    if (!EFI_ERROR ((*PeiServices)->CreateHob (PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, DEBUG_MASK_HOB_LENGTH, (VOID **)&Hob)) &&
        (Hob != NULL))
    {
      Hob->Name      = gDebugMaskHobGuid;
      Hob->DebugMask = Mask;
      Hob->Reserved1 = 0;
    }

    return Mask;
  }
}

BOOLEAN
EFIAPI
SetDebugPrintErrorLevel (
  UINT32  ErrorLevel
  )
{
  //
  // PEI keeps no state: the level always comes from the platform setting.
  //
  (void)ErrorLevel;
  return FALSE;
}
