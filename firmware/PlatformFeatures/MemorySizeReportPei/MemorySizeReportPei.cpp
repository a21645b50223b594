/** @file
  Prints the total installed memory once permanent memory is in use.

  The memory initialisation leaves the installed size in its data HOB
  (gMemoryInitDataHobGuid) as a count of 64 MB units. The HOB comes from
  code outside this module, so its length is checked before the count is
  read: a HOB too short to hold the count is reported like a missing one.
**/
#include <PiPei.h>
#include <Guid/DebugMask.h>
#include <Guid/MemoryInitData.h>
#include <Ppi/MemoryDiscovered.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/HobLib.h>

EFI_STATUS
EFIAPI
MemorySizeReportCallback (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *NotifyDescriptor,
  IN VOID                       *Ppi
  );

namespace {

CONST EFI_PEI_NOTIFY_DESCRIPTOR  mMemoryDiscoveredNotify = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gEfiPeiMemoryDiscoveredPpiGuid,
  MemorySizeReportCallback
};

} // namespace

EFI_STATUS
EFIAPI
MemorySizeReportCallback (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *NotifyDescriptor,
  IN VOID                       *Ppi
  )
{
  (VOID)PeiServices;
  (VOID)NotifyDescriptor;
  (VOID)Ppi;

  VOID  *Hob = GetFirstGuidHob (&gMemoryInitDataHobGuid);
  if ((Hob == NULL) || (GET_GUID_HOB_DATA_SIZE (Hob) < MEMORY_INIT_DATA_TOTAL_MEMORY_OFFSET + sizeof (UINT32))) {
    DEBUG ((DEBUG_MASK_POST_MESSAGE, "\nUnable to determine Total Memory Size\n"));
    return EFI_SUCCESS;
  }
  UINT32  Units;
  CopyMem (&Units, (CONST UINT8 *)GET_GUID_HOB_DATA (Hob) + MEMORY_INIT_DATA_TOTAL_MEMORY_OFFSET, sizeof (Units));
  UINT32  SizeMb = Units << MEMORY_INIT_DATA_UNIT_MB_SHIFT;
  DEBUG ((DEBUG_MASK_POST_MESSAGE, "\nTotal Memory Size = %dGB\n", SizeMb >> 10));
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
MemorySizeReportPeiEntryPoint (
  IN EFI_PEI_FILE_HANDLE     FileHandle,
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  (VOID)FileHandle;
  return (*PeiServices)->NotifyPpi (PeiServices, &mMemoryDiscoveredNotify);
}
