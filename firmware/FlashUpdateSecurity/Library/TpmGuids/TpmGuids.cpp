/** @file
  The one definition of the GUIDs of the TPM interfaces: device instances,
  the PEI-to-DXE measurement hand-over, the physical-presence variables,
  PPI and services, and the TPM transport.
**/
#include <Guid/PhysicalPresenceData.h>
#include <Guid/TcgEventHob.h>
#include <Guid/TpmInstance.h>
#include <Ppi/LockPhysicalPresence.h>
#include <Protocol/TpmPhysicalPresenceService.h>
#include <Protocol/TpmTransport.h>

EFI_GUID  gEfiTpmDeviceInstanceNoneGuid            = TPM_DEVICE_INSTANCE_NONE_GUID;
EFI_GUID  gEfiTpmDeviceInstanceTpm12Guid           = TPM_DEVICE_INSTANCE_TPM12_GUID;
EFI_GUID  gEfiTpmDeviceInstanceTpm20DtpmGuid       = TPM_DEVICE_INSTANCE_TPM20_DTPM_GUID;
EFI_GUID  gTcgEventEntryHobGuid                    = TCG_EVENT_ENTRY_HOB_GUID;
EFI_GUID  gMeasuredFvHobGuid                       = MEASURED_FV_HOB_GUID;
EFI_GUID  gEfiPhysicalPresenceGuid                 = EFI_PHYSICAL_PRESENCE_DATA_GUID;
EFI_GUID  gPeiLockPhysicalPresencePpiGuid          = PEI_LOCK_PHYSICAL_PRESENCE_PPI_GUID;
EFI_GUID  gTcgPhysicalPresenceServiceProtocolGuid  = TCG_PHYSICAL_PRESENCE_SERVICE_PROTOCOL_GUID;
EFI_GUID  gTrEEPhysicalPresenceServiceProtocolGuid = TREE_PHYSICAL_PRESENCE_SERVICE_PROTOCOL_GUID;
EFI_GUID  gTpmTransportProtocolGuid                = TPM_TRANSPORT_PROTOCOL_GUID;
