/** @file
  HOB list walking, shared by the PEI and DXE instances.
**/
#include <Library/HobLib.h>
#include <Library/BaseMemoryLib.h>

// Finds HOBs by a linear walk of the list that GetHobList supplies. GetNextHob tests the HOB it is
// given before it moves on, so a caller that wants the next match must step past the last one
// first. The GUID and boot mode lookups are built on it; with no list they end in NULL or
// BOOT_WITH_FULL_CONFIGURATION.
VOID *
EFIAPI
GetNextHob (IN UINT16 Type, IN CONST VOID *HobStart)
{
  EFI_PEI_HOB_POINTERS  Hob;
  Hob.Raw = (UINT8 *)HobStart;
  if (Hob.Raw == NULL) {
    return NULL;
  }
  while (!END_OF_HOB_LIST (Hob)) {
    if (GET_HOB_LENGTH (Hob) < sizeof (EFI_HOB_GENERIC_HEADER)) {
      return NULL;   // damaged list
    }
    if (GET_HOB_TYPE (Hob) == Type) {
      return Hob.Raw;
    }
    Hob.Raw = (UINT8 *)GET_NEXT_HOB (Hob);
  }
  return NULL;
}

VOID *
EFIAPI
GetFirstHob (IN UINT16 Type)
{
  return GetNextHob (Type, GetHobList ());
}

VOID *
EFIAPI
GetNextGuidHob (IN CONST EFI_GUID *Guid, IN CONST VOID *HobStart)
{
  EFI_PEI_HOB_POINTERS  Hob;
  Hob.Raw = (UINT8 *)HobStart;
  while ((Hob.Raw = (UINT8 *)GetNextHob (EFI_HOB_TYPE_GUID_EXTENSION, Hob.Raw)) != NULL) {
    // A GUID HOB too short to hold a name is passed over and the walk goes on.
    if ((GET_HOB_LENGTH (Hob) >= sizeof (EFI_HOB_GUID_TYPE)) && CompareGuid (Guid, &Hob.Guid->Name)) {
      return Hob.Raw;
    }
    // Without this step GetNextHob would return the same HOB again.
    Hob.Raw = (UINT8 *)GET_NEXT_HOB (Hob);
  }
  return NULL;
}

VOID *
EFIAPI
GetFirstGuidHob (IN CONST EFI_GUID *Guid)
{
  return GetNextGuidHob (Guid, GetHobList ());
}

EFI_BOOT_MODE
EFIAPI
GetBootModeHob (VOID)
{
  EFI_HOB_HANDOFF_INFO_TABLE  *Phit = (EFI_HOB_HANDOFF_INFO_TABLE *)GetFirstHob (EFI_HOB_TYPE_HANDOFF);
  return (Phit != NULL) ? Phit->BootMode : BOOT_WITH_FULL_CONFIGURATION;
}
