/** @file
  Print level in SMM drivers.

  The constructor tries the runtime variable service (or, while that is not
  installed, the debug-mask HOB); until the mask is settled each call looks
  for the SMM variable protocol and reads the variable through it.
**/
#include <PiSmm.h>
#include <Guid/HobList.h>
#include <Protocol/SmmBase2.h>
#include <Library/DebugLevelLib.h>
#include <Library/DebugPrintErrorLevelLib.h>

#include <Protocol/SmmVariable.h>

#ifndef BOARD_VARIANT
// Keeps one cached mask for SMM code and stops looking once the ready flag is set. The constructor
// saves the SMM system table, then tries the boot-time sources; whatever it leaves unsettled is
// picked up by GetDebugPrintErrorLevel through that table. Both paths read into the same static
// buffer, so MaskOfVariable is valid only right after a successful ReadLevelVariable.
#define BOARD_VARIANT  1
#endif

namespace {


UINT32                 mDebugPrintLevel      = DEBUG_MASK_DEFAULT;
BOOLEAN                mDebugPrintLevelReady = FALSE;
EFI_SMM_SYSTEM_TABLE2  *mSmst                = NULL;
UINT8                  mVariableBuffer[SETUP_VARIABLE_SIZE_V1];

BOOLEAN
SameGuid (const EFI_GUID *Left, const EFI_GUID *Right)
{
  const UINT8  *A = (const UINT8 *)Left;
  const UINT8  *B = (const UINT8 *)Right;

  for (UINTN Index = 0; Index < sizeof (EFI_GUID); Index++) {
    if (A[Index] != B[Index]) {
      return FALSE;
    }
  }

  return TRUE;
}

// Reads the variable this variant uses into mVariableBuffer.
EFI_STATUS
ReadLevelVariable (EFI_GET_VARIABLE GetVariable, UINTN *Size)
{
  // The service is passed in as a function pointer, so the runtime service and the SMM protocol
  // function share this code.
  if constexpr (BOARD_VARIANT == 1) {
    *Size = SETUP_VARIABLE_SIZE_V1;
    return GetVariable ((CHAR16 *)SETUP_VARIABLE_NAME, &gSystemConfigurationGuid, NULL, Size, mVariableBuffer);
  } else {
    *Size = sizeof (DEBUG_MESSAGE_CONFIG);
    return GetVariable ((CHAR16 *)DEBUG_MESSAGE_CONFIG_NAME, &gDebugMaskHobGuid, NULL, Size, mVariableBuffer);
  }
}

// Mask of a successful read; the default when the data is too short.
UINT32
MaskOfVariable (UINTN Size)
{
  if constexpr (BOARD_VARIANT == 1) {
    return (Size > SETUP_DEBUG_PRINT_LEVEL) ? DebugLevelToPrintMask (mVariableBuffer[SETUP_DEBUG_PRINT_LEVEL]) : DEBUG_MASK_DEFAULT;
  } else {
    return (Size >= sizeof (DEBUG_MESSAGE_CONFIG))
           ? DebugMessageConfigToPrintMask ((const DEBUG_MESSAGE_CONFIG *)mVariableBuffer, DEBUG_MASK_DEFAULT)
           : DEBUG_MASK_DEFAULT;
  }
}

} // namespace

EFI_STATUS
EFIAPI
DebugLevelLibSmmConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  (void)ImageHandle;
  mDebugPrintLevel      = DEBUG_MASK_DEFAULT;
  mDebugPrintLevelReady = FALSE;
  mSmst                 = NULL;

  EFI_SMM_BASE2_PROTOCOL  *SmmBase2 = NULL;
  if (!EFI_ERROR (SystemTable->BootServices->LocateProtocol (&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&SmmBase2)) &&
      (SmmBase2 != NULL))
  {
    // This comes before the early returns below, because later lookups depend on mSmst even when
    // the constructor cannot read the variable.
    SmmBase2->GetSmstLocation (SmmBase2, &mSmst);
  }

  EFI_TPL  OldTpl = SystemTable->BootServices->RaiseTPL (TPL_HIGH_LEVEL);
  SystemTable->BootServices->RestoreTPL (OldTpl);
  // Above TPL_CALLBACK the variable service must not be called. Returning success with the ready
  // flag still FALSE leaves the lookup to the first print-level query.
  if (OldTpl > TPL_CALLBACK) {
    return EFI_SUCCESS;
  }

  UINTN       Size   = 0;
  EFI_STATUS  Status = ReadLevelVariable (SystemTable->RuntimeServices->GetVariable, &Size);
  if (Status == EFI_NOT_AVAILABLE_YET) {
    for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
      if (SameGuid (&SystemTable->ConfigurationTable[Index].VendorGuid, &gEfiHobListGuid)) {
        UINT32  Mask;
        if (DebugMaskFindInHobList (SystemTable->ConfigurationTable[Index].VendorTable, &Mask)) {
          mDebugPrintLevel      = Mask;
          mDebugPrintLevelReady = TRUE;
        }

        // The HOB list is found, so the search ends whether or not it held a mask. Without one,
        // the ready flag stays FALSE.
        break;
      }
    }

    return EFI_SUCCESS;
  }

  // A missing variable also counts as an answer: the default stays in place and the SMM protocol
  // is not consulted.
  mDebugPrintLevelReady = TRUE;
  if (!EFI_ERROR (Status)) {
    mDebugPrintLevel = MaskOfVariable (Size);
  }

  return EFI_SUCCESS;
}

UINT32
EFIAPI
GetDebugPrintErrorLevel (
  VOID
  )
{
  if (mDebugPrintLevelReady) {
    return mDebugPrintLevel;
  }

  EFI_SMM_VARIABLE_PROTOCOL  *SmmVariable = NULL;
  if ((mSmst == NULL) ||
      EFI_ERROR (mSmst->SmmLocateProtocol (&gEfiSmmVariableProtocolGuid, NULL, (VOID **)&SmmVariable)) ||
      (SmmVariable == NULL))
  {
    return DEBUG_MASK_DEFAULT;
  }

  UINTN  Size = 0;
  // Unlike in the constructor, a failed read does not set the ready flag, so the next call tries
  // again.
  if (EFI_ERROR (ReadLevelVariable (SmmVariable->SmmGetVariable, &Size))) {
    return mDebugPrintLevel;
  }

  mDebugPrintLevelReady = TRUE;
  mDebugPrintLevel      = MaskOfVariable (Size);
  return mDebugPrintLevel;
}

BOOLEAN
EFIAPI
SetDebugPrintErrorLevel (
  UINT32  ErrorLevel
  )
{
  mDebugPrintLevel = ErrorLevel;
  return TRUE;
}
