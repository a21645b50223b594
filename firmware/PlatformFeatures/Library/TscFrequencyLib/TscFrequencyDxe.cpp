/** @file
  DXE side of the TSC frequency: the first module to load measures it (or
  takes it from the HOB) and publishes it as a configuration table; every
  later module reads that table instead of measuring again.
**/
#include <PiDxe.h>
#include <Guid/HobList.h>
#include <Library/TscFrequencyLib.h>

namespace {

UINT64  mTscFrequency = 0;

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

VOID *
FindConfigurationTable (EFI_SYSTEM_TABLE *SystemTable, const EFI_GUID *Guid)
{
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    if (SameGuid (&SystemTable->ConfigurationTable[Index].VendorGuid, Guid)) {
      return SystemTable->ConfigurationTable[Index].VendorTable;
    }
  }

  return NULL;
}

// UINT64 data of the first GUID HOB named gEfiTscFrequencyGuid; the walk is
// bounded by the end HOB, by malformed lengths and by a HOB count.
BOOLEAN
FindFrequencyHob (const VOID *HobList, UINT64 *Frequency)
{
  if (HobList == NULL) {
    return FALSE;
  }

  const UINT8  *Hob = (const UINT8 *)HobList;
  for (UINT32 Count = 0; Count < 0x10000; Count++) {
    const EFI_HOB_GENERIC_HEADER  *Header = (const EFI_HOB_GENERIC_HEADER *)Hob;
    if ((Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) || (Header->HobLength < sizeof (EFI_HOB_GENERIC_HEADER))) {
      return FALSE;
    }

    if ((Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION) &&
        (Header->HobLength >= sizeof (EFI_HOB_GUID_TYPE) + sizeof (UINT64)) &&
        SameGuid (&((const EFI_HOB_GUID_TYPE *)Hob)->Name, &gEfiTscFrequencyGuid))
    {
      const UINT8  *Data  = Hob + sizeof (EFI_HOB_GUID_TYPE);
      UINT64       Value  = 0;
      for (UINTN Index = 0; Index < sizeof (UINT64); Index++) {
        Value |= (UINT64)Data[Index] << (8 * Index);
      }

      *Frequency = Value;
      return TRUE;
    }

    Hob += Header->HobLength;
  }

  return FALSE;
}

} // namespace

UINT64
EFIAPI
GetTscFrequency (
  VOID
  )
{
  return mTscFrequency;
}

EFI_STATUS
EFIAPI
TscFrequencyLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  (void)ImageHandle;

  UINT64  *Published = (UINT64 *)FindConfigurationTable (SystemTable, &gEfiTscFrequencyGuid);
  if (Published != NULL) {
    mTscFrequency = *Published;
    return EFI_SUCCESS;
  }

  UINT64      *Frequency = NULL;
  EFI_STATUS  Status     = SystemTable->BootServices->AllocatePool (EfiBootServicesData, sizeof (UINT64), (VOID **)&Frequency);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  UINT64  Value = 0;
  if (!FindFrequencyHob (FindConfigurationTable (SystemTable, &gEfiHobListGuid), &Value)) {
    Value = CalculateTscFrequency ();
  }

  if (Value == 0) {
    //
    // Counter 2 never signalled: publish nothing, so a later module measures
    // again, and do not hand a zero frequency to the timer library.
    //
    SystemTable->BootServices->FreePool (Frequency);
    return EFI_DEVICE_ERROR;
  }

  *Frequency = Value;
  Status     = SystemTable->BootServices->InstallConfigurationTable (&gEfiTscFrequencyGuid, Frequency);
  if (EFI_ERROR (Status)) {
    SystemTable->BootServices->FreePool (Frequency);
    return Status;
  }

  mTscFrequency = Value;
  return EFI_SUCCESS;
}
