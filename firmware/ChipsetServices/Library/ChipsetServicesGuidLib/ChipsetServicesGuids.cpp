/** @file
  GUIDs of the chipset services and the SMM dispatch bridges.
**/
#include <Protocol/SmmRtVariable.h>
#include <Uefi.h>
#include <Protocol/FrameworkSmmDispatch.h>
#include <Protocol/DxeChipsetServices.h>
#include <Protocol/GlobalNvsArea.h>
#include <Protocol/PlatformType.h>
#include <Protocol/SmmChipsetServices.h>
#include <Protocol/SmmOemServices.h>
#include <Protocol/SmmRt.h>
#include <Protocol/SmmSpsMeUpgradeSupport.h>
#include <Protocol/SpsMeUpgrade.h>
#include <Protocol/ZapciRegisterAccess.h>
#include <Guid/ChipsetServicesGuids.h>
#include <Guid/PlatformHardwareSwitch.h>
#include <Guid/PlatformInfoHob.h>
#include <Protocol/PchPlatformPolicy.h>
#include <Protocol/PchReset.h>

// Gives storage to the GUIDs that chipset code passes by address when it installs or looks up an
// interface. Nothing runs here: each global takes its value from a macro in the included headers,
// so a value is changed in the header and not here. Code that needs a GUID inside an initializer
// uses the macro directly, as the protected-variable table of the OEM services bridge does.
EFI_GUID  gSmmChipsetServicesProtocolGuid      = SMM_CHIPSET_SERVICES_PROTOCOL_GUID;
// LocateSpsUpgrade() looks this one up in the SMM database, on first use and not at load.
EFI_GUID  gSmmSpsMeUpgradeSupportProtocolGuid  = SMM_SPS_ME_UPGRADE_SUPPORT_PROTOCOL_GUID;
EFI_GUID  gSpsMeUpgradeProtocolGuid            = SPS_ME_UPGRADE_PROTOCOL_GUID;
EFI_GUID  gZapciRegisterAccessProtocolGuid     = ZAPCI_REGISTER_ACCESS_PROTOCOL_GUID;
EFI_GUID  gGlobalNvsAreaProtocolGuid           = GLOBAL_NVS_AREA_PROTOCOL_GUID;
// The OEM services bridge looks this up twice: in the boot-services database, then through the
// interface found there to reach the SMRAM instance.
EFI_GUID  gSmmRtProtocolGuid                   = SMM_RT_PROTOCOL_GUID;
// Installed twice by the bridge, once per database, each time with a different record behind it.
EFI_GUID  gSmmOemServicesProtocolGuid          = SMM_OEM_SERVICES_PROTOCOL_GUID;
EFI_GUID  gEfiSmmSwDispatchProtocolGuid        = EFI_SMM_SW_DISPATCH_PROTOCOL_GUID;
EFI_GUID  gEfiSmmUsbDispatchProtocolGuid       = EFI_SMM_USB_DISPATCH_PROTOCOL_GUID;
EFI_GUID  gEfiSmmUsbDispatch2ProtocolGuid      = EFI_SMM_USB_DISPATCH2_PROTOCOL_GUID;
EFI_GUID  gEfiSmmControlProtocolGuid           = EFI_SMM_CONTROL_PROTOCOL_GUID;
EFI_GUID  gChipsetImageSecurityDatabaseGuid    = CHIPSET_IMAGE_SECURITY_DATABASE_GUID;
EFI_GUID  gChipsetBrevantVariableGuid          = CHIPSET_BREVANT_VARIABLE_GUID;
EFI_GUID  gDxeChipsetServicesProtocolGuid      = DXE_CHIPSET_SERVICES_PROTOCOL_GUID;
EFI_GUID  gPlatformTypeProtocolGuid            = PLATFORM_TYPE_PROTOCOL_GUID;
EFI_GUID  gSmmRtVariableProtocolGuid           = SMM_RT_VARIABLE_PROTOCOL_GUID;
EFI_GUID  gPchPlatformPolicyProtocolGuid       = PCH_PLATFORM_POLICY_PROTOCOL_GUID;
EFI_GUID  gPchResetProtocolGuid                = PCH_RESET_PROTOCOL_GUID;
EFI_GUID  gPlatformHardwareSwitchHobGuid       = PLATFORM_HARDWARE_SWITCH_HOB_GUID;
EFI_GUID  gPlatformInfoHobGuid                 = PLATFORM_INFO_HOB_GUID;
