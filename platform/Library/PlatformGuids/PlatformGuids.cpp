/** @file
  The one definition of every standard GUID the platform headers declare.
**/
#include <PiPei.h>
#include <PiSmm.h>
#include <Guid/BootScriptTable.h>
#include <Guid/FileInfo.h>
#include <Guid/SmmLockBox.h>
#include <Guid/FileSystemInfo.h>
#include <Guid/GlobalVariable.h>
#include <Guid/HobList.h>
#include <Ppi/CpuIo.h>
#include <Ppi/FirmwareVolumeInfo.h>
#include <Ppi/LoadFile.h>
#include <Ppi/MemoryDiscovered.h>
#include <Ppi/PciCfg2.h>
#include <Ppi/ReadOnlyVariable2.h>
#include <Ppi/RecoveryModule.h>
#include <Ppi/Reset.h>
#include <Ppi/S3Resume2.h>
#include <Ppi/SmmCommunication.h>
#include <Ppi/Stall.h>
#include <Protocol/ComponentName.h>
#include <Protocol/Cpu.h>
#include <Protocol/CpuIo2.h>
#include <Protocol/FrameworkCpuIo.h>
#include <Protocol/ComponentName2.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/GraphicsOutput.h>
#include <Protocol/ConsoleControl.h>
#include <Protocol/EdidActive.h>
#include <Protocol/EdidDiscovered.h>
#include <Protocol/FormBrowser2.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiString.h>
#include <Protocol/Hash.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/PciEnumerationComplete.h>
#include <Protocol/PciIo.h>
#include <Protocol/PciPlatform.h>
#include <Protocol/PciRootBridgeIo.h>
#include <Protocol/SimpleFileSystem.h>
#include <Protocol/SimpleTextIn.h>
#include <Protocol/SimpleTextInEx.h>
#include <Protocol/SimpleTextOut.h>
#include <Protocol/SmmAccess2.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/TcgService.h>
#include <Protocol/TrEEProtocol.h>
#include <Protocol/SmmCommunication.h>
#include <Protocol/SmmControl2.h>
#include <Protocol/SmmCpu.h>
#include <Protocol/SmmCpuIo2.h>
#include <Protocol/SmmReadyToLock.h>
#include <Protocol/SmmSwDispatch2.h>
#include <Protocol/SmmVariable.h>
#include <Protocol/AcpiSupport.h>
#include <Protocol/AcpiTable.h>
#include <Protocol/VariableArch.h>
#include <Protocol/Reset.h>
#include <Protocol/VariableLock.h>

//
// UEFI: protocols.
//
EFI_GUID  gEfiLoadedImageProtocolGuid            = EFI_LOADED_IMAGE_PROTOCOL_GUID;
// These are ordinary writable globals with external linkage, so a second definition of the same
// name in another linked file would fail the link. The initializers come from macros in the
// headers above, which makes a header the place to change such a value.
EFI_GUID  gEfiCpuIo2ProtocolGuid                 = EFI_CPU_IO2_PROTOCOL_GUID;
// CPU I/O of the older Framework interface. It is a different protocol from the CpuIo2 entry
// above, so a driver that looks up one does not find an instance installed under the other.
EFI_GUID  gEfiCpuIoProtocolGuid                  = EFI_CPU_IO_PROTOCOL_GUID;
// An architectural protocol: the DXE core depends on it, for example to enable and disable
// interrupts, so it belongs to the set needed before boot services are fully working.
EFI_GUID  gEfiCpuArchProtocolGuid                = EFI_CPU_ARCH_PROTOCOL_GUID;
EFI_GUID  gEfiPciIoProtocolGuid                  = EFI_PCI_IO_PROTOCOL_GUID;
EFI_GUID  gEfiPciPlatformProtocolGuid            = EFI_PCI_PLATFORM_PROTOCOL_GUID;
// Works as a signal rather than a service: drivers wait for its installation to know that PCI
// resources have been assigned. The macro name lacks the word PROTOCOL that its neighbours carry.
EFI_GUID  gEfiPciEnumerationCompleteProtocolGuid = EFI_PCI_ENUMERATION_COMPLETE_GUID;
EFI_GUID  gEfiPciRootBridgeIoProtocolGuid        = EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID;
// Carries the same data format as the device path protocol below but sits on an image handle and
// describes where the image was loaded from. The separate GUID keeps image handles from being
// taken for device handles.
EFI_GUID  gEfiLoadedImageDevicePathProtocolGuid  = EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID;
EFI_GUID  gEfiDevicePathProtocolGuid             = EFI_DEVICE_PATH_PROTOCOL_GUID;
EFI_GUID  gEfiSimpleFileSystemProtocolGuid       = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
EFI_GUID  gEfiSimpleTextInProtocolGuid           = EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID;
EFI_GUID  gEfiSimpleTextInputExProtocolGuid      = EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID;
EFI_GUID  gEfiSimpleTextOutProtocolGuid          = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID;
EFI_GUID  gEfiComponentNameProtocolGuid          = EFI_COMPONENT_NAME_PROTOCOL_GUID;
// Same job as the entry above, but with RFC 4646 language codes such as "en" where the older
// protocol uses ISO 639-2 codes such as "eng". A driver may install both, and a caller must pass
// the code form that fits the one it found.
EFI_GUID  gEfiComponentName2ProtocolGuid         = EFI_COMPONENT_NAME2_PROTOCOL_GUID;
EFI_GUID  gEfiGraphicsOutputProtocolGuid         = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
EFI_GUID  gEfiEdidDiscoveredProtocolGuid         = EFI_EDID_DISCOVERED_PROTOCOL_GUID;
// The EDID in use, which may come from an override, while the discovered one above is what the
// display itself returned. Code that picks a video mode should look here.
EFI_GUID  gEfiEdidActiveProtocolGuid             = EFI_EDID_ACTIVE_PROTOCOL_GUID;
EFI_GUID  gEfiConsoleControlProtocolGuid         = EFI_CONSOLE_CONTROL_PROTOCOL_GUID;
EFI_GUID  gEfiHiiDatabaseProtocolGuid            = EFI_HII_DATABASE_PROTOCOL_GUID;
EFI_GUID  gEfiHiiStringProtocolGuid              = EFI_HII_STRING_PROTOCOL_GUID;
EFI_GUID  gEfiFormBrowser2ProtocolGuid           = EFI_FORM_BROWSER2_PROTOCOL_GUID;
EFI_GUID  gEfiFirmwareVolume2ProtocolGuid        = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
EFI_GUID  gEfiDriverBindingProtocolGuid          = EFI_DRIVER_BINDING_PROTOCOL_GUID;
EFI_GUID  gEfiHashProtocolGuid                   = EFI_HASH_PROTOCOL_GUID;
// Not a protocol, although it stands among them: it is the algorithm identifier a caller hands to
// the hash protocol to select SHA-256.
EFI_GUID  gEfiHashAlgorithmSha256Guid            = EFI_HASH_ALGORITHM_SHA256_GUID;

//
// UEFI: information types, variables, event groups and configuration tables.
//
EFI_GUID  gEfiFileInfoGuid                       = EFI_FILE_INFO_ID;
// An information type, passed to a file's GetInfo or SetInfo to choose which structure the buffer
// holds. It is not installed on a handle.
EFI_GUID  gEfiFileSystemInfoGuid                 = EFI_FILE_SYSTEM_INFO_ID;
// The vendor namespace of the variables the UEFI specification defines, such as BootOrder. A
// variable is identified by its name together with this GUID, so the name alone does not find it.
EFI_GUID  gEfiGlobalVariableGuid                 = EFI_GLOBAL_VARIABLE;
// Event groups are matched by GUID value when an event is created with CreateEventEx. The values
// here are spelled out instead of coming from a macro, so a mistyped digit still compiles and
// yields an event that the firmware does not signal.
EFI_GUID  gEfiEventExitBootServicesGuid          = { 0x27abf055, 0xb1b8, 0x4c26, { 0x80, 0x48, 0x74, 0x8f, 0x37, 0xba, 0xa2, 0xdf } };
// Signalled by SetVirtualAddressMap. Runtime drivers convert their stored pointers in this
// notification, since the physical addresses stop being usable for them afterwards.
EFI_GUID  gEfiEventVirtualAddressChangeGuid      = { 0x13fa7698, 0xc831, 0x49c7, { 0x87, 0xea, 0x8f, 0x43, 0xfc, 0xc2, 0x51, 0x96 } };
EFI_GUID  gEfiEventReadyToBootGuid               = { 0x7ce88fb3, 0x4bd7, 0x4679, { 0x87, 0xa8, 0xa8, 0xd8, 0xde, 0xe5, 0x0d, 0x2b } };
EFI_GUID  gEfiEventLegacyBootGuid                = { 0x2a571201, 0x4966, 0x47f6, { 0x8b, 0x86, 0xf3, 0x1e, 0x41, 0xf3, 0x2f, 0x10 } };
// Marks the end of DXE for boot-service drivers. The SMM counterpart is the separate
// gEfiSmmEndOfDxeProtocolGuid further down.
EFI_GUID  gEfiEndOfDxeEventGroupGuid             = { 0x02ce967a, 0xdd7e, 0x4ffc, { 0x9e, 0xe7, 0x81, 0x0c, 0xf0, 0x47, 0x08, 0x80 } };
// Differs from gEfiSmbiosTableGuid below in a single digit of the first field, 0xeb9d2d30 against
// 0xeb9d2d31, so a comparison has to cover the whole GUID and an edit must not mix up the two
// lines.
EFI_GUID  gEfiAcpi10TableGuid                    = { 0xeb9d2d30, 0x2d88, 0x11d3, { 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d } };
EFI_GUID  gEfiAcpi20TableGuid                    = { 0x8868e871, 0xe4f1, 0x11d3, { 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81 } };
// The same sixteen bytes as gEfiAcpi20TableGuid above: two names for one configuration table
// entry. A lookup by either name finds the same table, so the two lines must stay equal.
EFI_GUID  gEfiAcpiTableGuid                      = { 0x8868e871, 0xe4f1, 0x11d3, { 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81 } };
EFI_GUID  gEfiSmbiosTableGuid                    = { 0xeb9d2d31, 0x2d88, 0x11d3, { 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d } };
// Identifies the 64-bit SMBIOS entry point. It can be published next to the older SMBIOS table, so
// a reader may have to look for both.
EFI_GUID  gEfiSmbios3TableGuid                   = { 0xf2fd1544, 0x9794, 0x4a2c, { 0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94 } };

//
// PI: HOBs, DXE services.
//
EFI_GUID  gEfiHobListGuid                        = HOB_LIST_GUID;
// This GUID and the next two go into the name field of memory allocation HOBs and tell the DXE
// phase what an allocated range holds: here the boot processor's stack.
EFI_GUID  gEfiHobMemoryAllocStackGuid            = { 0x4ed4bf27, 0x4092, 0x42e9, { 0x80, 0x7d, 0x52, 0x7b, 0x1d, 0x00, 0xc9, 0xbd } };
EFI_GUID  gEfiHobMemoryAllocBspStoreGuid         = { 0x564b33cd, 0xc92a, 0x4593, { 0x90, 0xbf, 0x24, 0x73, 0xe4, 0x3c, 0x63, 0x22 } };
EFI_GUID  gEfiHobMemoryAllocModuleGuid           = { 0xf8e21975, 0x0899, 0x4f58, { 0xa4, 0xbe, 0x55, 0x25, 0xa9, 0xc6, 0xd7, 0x7a } };
EFI_GUID  gEfiDxeServicesTableGuid              = { 0x05ad34ba, 0x6f02, 0x4214, { 0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9 } };

//
// PI: PPIs.
//
EFI_GUID  gEfiPeiCpuIoPpiInstalledGuid           = EFI_PEI_CPU_IO_PPI_INSTALLED_GUID;
EFI_GUID  gEfiPciCfg2PpiGuid                     = EFI_PEI_PCI_CFG2_PPI_GUID;
EFI_GUID  gEfiPeiReadOnlyVariable2PpiGuid        = EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID;
EFI_GUID  gEfiPeiResetPpiGuid                    = EFI_PEI_RESET_PPI_GUID;
// A newer interface with its own GUID, whose call takes a reset type, a status and optional data.
// The plain reset PPI above has a call without those arguments.
EFI_GUID  gEfiPeiReset2PpiGuid                   = EFI_PEI_RESET2_PPI_GUID;
EFI_GUID  gEfiPeiStallPpiGuid                    = EFI_PEI_STALL_PPI_GUID;
// The variable says memory discovered while the macro says permanent memory installed: both mean
// the same PPI. Modules that need real RAM wait for it through a dependency or a notification.
EFI_GUID  gEfiPeiMemoryDiscoveredPpiGuid         = EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID;
EFI_GUID  gEfiPeiMasterBootModePpiGuid           = { 0x7408d748, 0xfc8c, 0x4ee6, { 0x92, 0x88, 0xc4, 0xbe, 0xc0, 0x92, 0xa4, 0x10 } };
EFI_GUID  gEfiPeiBootInRecoveryModePpiGuid       = { 0x17ee496a, 0xd8e4, 0x4b9a, { 0x94, 0xd1, 0xce, 0x82, 0x72, 0x30, 0x08, 0x50 } };
EFI_GUID  gEfiPeiS3Resume2PpiGuid                = EFI_PEI_S3_RESUME2_PPI_GUID;
EFI_GUID  gEfiEndOfPeiSignalPpiGuid              = { 0x605ea650, 0xc65c, 0x42e1, { 0xba, 0x80, 0x91, 0xa5, 0x2a, 0xb6, 0x18, 0xc6 } };
EFI_GUID  gEfiPeiLoadFilePpiGuid                 = EFI_PEI_LOAD_FILE_PPI_GUID;
EFI_GUID  gEfiPeiFirmwareVolumeInfoPpiGuid       = EFI_PEI_FIRMWARE_VOLUME_INFO_PPI_GUID;
// Extends the firmware volume report above with an authentication status. The PEI core listens for
// both forms, so a volume can be announced through either one.
EFI_GUID  gEfiPeiFirmwareVolumeInfo2PpiGuid      = EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI_GUID;
EFI_GUID  gEfiPeiRecoveryModulePpiGuid           = EFI_PEI_RECOVERY_MODULE_PPI_GUID;

//
// PI: SMM.
//
EFI_GUID  gEfiSmmBase2ProtocolGuid               = EFI_SMM_BASE2_PROTOCOL_GUID;
EFI_GUID  gEfiSmmCpuIo2ProtocolGuid              = EFI_SMM_CPU_IO2_PROTOCOL_GUID;
EFI_GUID  gEfiSmmSwDispatch2ProtocolGuid         = EFI_SMM_SW_DISPATCH2_PROTOCOL_GUID;
EFI_GUID  gEfiSmmCpuProtocolGuid                 = EFI_SMM_CPU_PROTOCOL_GUID;
EFI_GUID  gEfiSmmAccess2ProtocolGuid             = EFI_SMM_ACCESS2_PROTOCOL_GUID;
EFI_GUID  gEfiSmmControl2ProtocolGuid            = EFI_SMM_CONTROL2_PROTOCOL_GUID;
EFI_GUID  gEfiSmmCommunicationProtocolGuid       = EFI_SMM_COMMUNICATION_PROTOCOL_GUID;
EFI_GUID  gEfiSmmReadyToLockProtocolGuid         = EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID;
// Belongs to the UEFI handle database, while the entry above is the notice inside the SMM protocol
// database. A driver must register with the database that matches the side it runs on.
EFI_GUID  gEfiDxeSmmReadyToLockProtocolGuid      = EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID;
EFI_GUID  gEfiSmmEndOfDxeProtocolGuid            = EFI_SMM_END_OF_DXE_PROTOCOL_GUID;
EFI_GUID  gEfiSmmVariableProtocolGuid            = EFI_SMM_VARIABLE_PROTOCOL_GUID;
// From here to the end of the group the entries are ordinary DXE protocols, although they follow
// the SMM ones under the same heading.
EFI_GUID  gEfiAcpiTableProtocolGuid              = EFI_ACPI_TABLE_PROTOCOL_GUID;
EFI_GUID  gEfiAcpiSupportProtocolGuid            = EFI_ACPI_SUPPORT_PROTOCOL_GUID;
EFI_GUID  gEfiResetArchProtocolGuid              = EFI_RESET_ARCH_PROTOCOL_GUID;
EFI_GUID  gEfiVariableArchProtocolGuid           = EFI_VARIABLE_ARCH_PROTOCOL_GUID;
// Installed separately from the variable protocol above because reading variables can work before
// writing does. Code that sets non-volatile variables should wait for this one.
EFI_GUID  gEfiVariableWriteArchProtocolGuid      = EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID;
EFI_GUID  gEdkiiVariableLockProtocolGuid         = EDKII_VARIABLE_LOCK_PROTOCOL_GUID;

//
// TCG: the TPM 1.2 and TPM 2.0 boot-service protocols.
//
EFI_GUID  gEfiTcgProtocolGuid                    = EFI_TCG_PROTOCOL_GUID;
EFI_GUID  gEfiTrEEProtocolGuid                   = EFI_TREE_PROTOCOL_GUID;

//
// The S3 boot-script table of a boot (configuration table).
//
EFI_GUID  gBootScriptTableGuid                   = BOOT_SCRIPT_TABLE_GUID;
EFI_GUID  gBootScriptSmmTableGuid                = BOOT_SCRIPT_SMM_TABLE_GUID;
// Goes into the header of a communication buffer, where the SMM core compares it to choose the
// handler that receives the message.
EFI_GUID  gEfiSmmLockBoxCommunicationGuid        = EFI_SMM_LOCK_BOX_COMMUNICATION_GUID;
EFI_GUID  gEfiPeiSmmCommunicationPpiGuid         = EFI_PEI_SMM_COMMUNICATION_PPI_GUID;
