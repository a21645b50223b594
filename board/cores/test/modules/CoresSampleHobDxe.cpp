// Sample DXE driver: finds the sample GUID HOB in the HOB list and publishes
// what it found.
#include <Uefi.h>
#include <Pi/PiHob.h>

#include "SampleHelpers.h"
#include "SampleModules.h"

// Looks up the HOB list in the system configuration table, walks it to the first matching GUID HOB
// and publishes a copy of its data as a protocol; without a list it fails and installs nothing.
static EFI_GUID mHobListGuid = { 0x7739f24c, 0x93d7, 0x11d4, { 0x9a, 0x3a, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d } };
static EFI_GUID mSampleHobGuid = SAMPLE_HOB_GUID;
static EFI_GUID mReaderGuid = SAMPLE_HOB_READER_PROTOCOL_GUID;
static SAMPLE_HOB_READER_PROTOCOL mReader;

EFI_STATUS EFIAPI CoresSampleHobDxeEntry (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  VOID  *HobList = NULL;
  for (UINTN i = 0; i < SystemTable->NumberOfTableEntries; i++) {
    if (SampleGuidEqual (&SystemTable->ConfigurationTable[i].VendorGuid, &mHobListGuid)) {
      HobList = SystemTable->ConfigurationTable[i].VendorTable;
    }
  }
  if (HobList == NULL) {
    return EFI_NOT_FOUND;
  }
  EFI_PEI_HOB_POINTERS  Hob;
  Hob.Raw = (UINT8 *)HobList;
  while (!END_OF_HOB_LIST (Hob)) {
    // The type is tested first because only a GUID extension HOB has a name field to compare.
    if (Hob.Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && SampleGuidEqual (&Hob.Guid->Name, &mSampleHobGuid)) {
      mReader.Found = TRUE;
      mReader.Data = *(SAMPLE_HOB_DATA *)GET_GUID_HOB_DATA (Hob);
      break;
    }
    Hob.Raw = (UINT8 *)GET_NEXT_HOB (Hob);
  }
  // Installed even when no HOB matched; Found then keeps its static zero value, FALSE.
  return SystemTable->BootServices->InstallProtocolInterface (&ImageHandle, &mReaderGuid, EFI_NATIVE_INTERFACE, &mReader);
}
