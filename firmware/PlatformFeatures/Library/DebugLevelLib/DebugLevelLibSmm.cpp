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

#if __has_include(<Protocol/SmmVariable.h>)
#include <Protocol/SmmVariable.h>
#else
///
/// SMM variable protocol: the runtime variable services' shapes, in SMM.
///
#define EFI_SMM_VARIABLE_PROTOCOL_GUID \
  { 0xed32d533, 0x99e6, 0x4209, { 0x9c, 0xc0, 0x2d, 0x72, 0xcd, 0xd9, 0x98, 0xa7 } }
typedef struct {
  EFI_GET_VARIABLE            SmmGetVariable;
  EFI_GET_NEXT_VARIABLE_NAME  SmmGetNextVariableName;
  EFI_SET_VARIABLE            SmmSetVariable;
  EFI_QUERY_VARIABLE_INFO     SmmQueryVariableInfo;
} EFI_SMM_VARIABLE_PROTOCOL;
#define DEBUG_LEVEL_SMM_VARIABLE_GUID_LOCAL 1
#endif

#ifndef BOARD_VARIANT
#define BOARD_VARIANT  1
#endif

namespace {

#ifdef DEBUG_LEVEL_SMM_VARIABLE_GUID_LOCAL
EFI_GUID  mSmmVariableProtocolGuid = EFI_SMM_VARIABLE_PROTOCOL_GUID;
#define SMM_VARIABLE_GUID  (&mSmmVariableProtocolGuid)
#else
#define SMM_VARIABLE_GUID  (&gEfiSmmVariableProtocolGuid)
#endif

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
    SmmBase2->GetSmstLocation (SmmBase2, &mSmst);
  }

  EFI_TPL  OldTpl = SystemTable->BootServices->RaiseTPL (TPL_HIGH_LEVEL);
  SystemTable->BootServices->RestoreTPL (OldTpl);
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

        break;
      }
    }

    return EFI_SUCCESS;
  }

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
      EFI_ERROR (mSmst->SmmLocateProtocol (SMM_VARIABLE_GUID, NULL, (VOID **)&SmmVariable)) ||
      (SmmVariable == NULL))
  {
    return DEBUG_MASK_DEFAULT;
  }

  UINTN  Size = 0;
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
