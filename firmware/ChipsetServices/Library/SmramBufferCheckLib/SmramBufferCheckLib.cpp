/** @file
  SMRAM buffer check: the SMRAM ranges are read once at load.
**/
#include <PiDxe.h>
#include <Library/SmramBufferCheckLib.h>
#include <Protocol/SmmAccess2.h>

#define SMRAM_RANGES_MAX  16

static EFI_SMRAM_DESCRIPTOR  mSmramRanges[SMRAM_RANGES_MAX];
static UINTN                 mSmramRangeCount = 0;
static BOOLEAN               mSmramKnown      = FALSE;

EFI_STATUS
EFIAPI
SmramBufferCheckLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_SMM_ACCESS2_PROTOCOL  *SmmAccess = NULL;
  UINTN                     Size;
  EFI_STATUS                Status;

  mSmramKnown      = FALSE;
  mSmramRangeCount = 0;
  if ((SystemTable == NULL) || (SystemTable->BootServices == NULL)) {
    return EFI_SUCCESS;
  }
  Status = SystemTable->BootServices->LocateProtocol (&gEfiSmmAccess2ProtocolGuid, NULL, (VOID **)&SmmAccess);
  if (EFI_ERROR (Status) || (SmmAccess == NULL)) {
    return EFI_SUCCESS;
  }
  Size   = sizeof (mSmramRanges);
  Status = SmmAccess->GetCapabilities (SmmAccess, &Size, mSmramRanges);
  if (EFI_ERROR (Status) || (Size == 0) || (Size > sizeof (mSmramRanges))) {
    return EFI_SUCCESS;
  }
  mSmramRangeCount = Size / sizeof (EFI_SMRAM_DESCRIPTOR);
  mSmramKnown      = TRUE;
  return EFI_SUCCESS;
}

BOOLEAN
EFIAPI
SmmIsBufferOutsideSmram (
  IN EFI_PHYSICAL_ADDRESS  Buffer,
  IN UINT64                Length
  )
{
  UINTN   Index;
  UINT64  Last;

  if (!mSmramKnown) {
    return FALSE;
  }
  if (Length == 0) {
    Last = Buffer;
  } else {
    if (Length - 1 > ~Buffer) {
      return FALSE;      // wraps around the address space
    }
    Last = Buffer + (Length - 1);
  }
  for (Index = 0; Index < mSmramRangeCount; Index++) {
    UINT64  Start = mSmramRanges[Index].CpuStart;
    UINT64  Size  = mSmramRanges[Index].PhysicalSize;
    if (Size == 0) {
      continue;
    }
    if ((Last >= Start) && (Buffer <= Start + (Size - 1))) {
      return FALSE;
    }
  }
  return TRUE;
}
