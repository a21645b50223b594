/** @file
  GUIDs defined by the platform-feature headers.
**/
#include <Protocol/SecureBootRestore.h>
#include <Guid/DebugMask.h>
#include <Guid/SetupVariable.h>

// Gives the platform GUIDs their storage, one object each, initialized from the macros in the
// headers, so that code can pass their addresses to HOB, variable, PPI and protocol services. The
// first one names the debug-mask HOB and is also the vendor GUID of the "DebugMessageConfig"
// variable.
EFI_GUID  gDebugMaskHobGuid         = DEBUG_MASK_HOB_GUID;
EFI_GUID  gEfiDebugMaskProtocolGuid = EFI_DEBUG_MASK_PROTOCOL_GUID;
// Vendor GUID under which the PEI, DXE and SMM print-level code reads the "Setup" variable.
EFI_GUID  gSystemConfigurationGuid  = SYSTEM_CONFIGURATION_GUID;
EFI_GUID  gSetupDataHobGuid         = SETUP_DATA_HOB_GUID;
EFI_GUID  gSetupUtilityProtocolGuid = SETUP_UTILITY_PROTOCOL_GUID;

#include <Library/TscFrequencyLib.h>

EFI_GUID  gEfiTscFrequencyGuid      = EFI_TSC_FREQUENCY_GUID;
EFI_GUID  gSecureBootRestoreProtocolGuid = SECURE_BOOT_RESTORE_PROTOCOL_GUID;

#include <Guid/MemoryInitData.h>
#include <Ppi/IntegrityCheckTrigger.h>

EFI_GUID  gMemoryInitDataHobGuid        = MEMORY_INIT_DATA_HOB_GUID;
EFI_GUID  gMemoryNvDataHobGuid = MEMORY_NVDATA_HOB_GUID;
EFI_GUID  gIntegrityCheckTriggerPpiGuid = INTEGRITY_CHECK_TRIGGER_PPI_GUID;

#include <Ppi/PlatformMemory.h>

EFI_GUID  gPlatformMemorySizePpiGuid  = PLATFORM_MEMORY_SIZE_PPI_GUID;
EFI_GUID  gPlatformMemoryRangePpiGuid = PLATFORM_MEMORY_RANGE_PPI_GUID;

#include <Ppi/PchPlatformPolicy.h>
#include <Ppi/ResetRequestSignal.h>

EFI_GUID  gPchPlatformPolicyPpiGuid  = PCH_PLATFORM_POLICY_PPI_GUID;
EFI_GUID  gResetRequestSignalPpiGuid = RESET_REQUEST_SIGNAL_PPI_GUID;
