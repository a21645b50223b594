/** @file
  SMM runtime services table ("SmmRT"): a protocol database with
  notifications, a configuration table, callbacks reachable through a
  communication buffer and a runtime-services copy whose ResetSystem goes
  through the SMM chipset services. Members take no This argument.

  SMM code uses only the instance found in SMRAM (through the copy's
  LocateProtocol at load); SMI handlers never call through the boot-services
  copy, which lives in memory the operating system can write.
**/
#ifndef FIRMWARE_PROTOCOL_SMM_RT_H_
#define FIRMWARE_PROTOCOL_SMM_RT_H_

#include <Uefi.h>

#define SMM_RT_PROTOCOL_GUID \
  { 0xA56897A1, 0xA77F, 0x4600, { 0x84, 0xDB, 0x22, 0xB0, 0xA8, 0x01, 0xFA, 0x9A } }

typedef VOID       (EFIAPI *SMM_RT_NOTIFY_FUNCTION) (IN VOID *Registration, IN VOID *Context);
typedef EFI_STATUS (EFIAPI *SMM_RT_CALLBACK_FUNCTION) (IN VOID *Context, IN VOID *SmmSystemTable, IN VOID *Arguments);

typedef EFI_STATUS (EFIAPI *SMM_RT_LOCATE_PROTOCOL) (IN EFI_GUID *Protocol, IN VOID *Registration OPTIONAL, OUT VOID **Interface);
typedef EFI_STATUS (EFIAPI *SMM_RT_INSTALL_PROTOCOL_INTERFACE) (IN OUT EFI_HANDLE *Handle, IN EFI_GUID *Protocol, IN UINT32 InterfaceType, IN VOID *Interface);
typedef EFI_STATUS (EFIAPI *SMM_RT_REINSTALL_PROTOCOL_INTERFACE) (IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, IN VOID *OldInterface, IN VOID *NewInterface);
typedef EFI_STATUS (EFIAPI *SMM_RT_UNINSTALL_PROTOCOL_INTERFACE) (IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, IN VOID *Interface);
typedef EFI_STATUS (EFIAPI *SMM_RT_INVOKE_CALLBACK) (IN VOID *Registration);
typedef EFI_STATUS (EFIAPI *SMM_RT_REGISTER_PROTOCOL_NOTIFY) (IN SMM_RT_NOTIFY_FUNCTION Function, IN VOID *Context, IN EFI_GUID *Protocol, OUT VOID **Registration);
typedef EFI_STATUS (EFIAPI *SMM_RT_QUERY_STATE) (OUT BOOLEAN *State);
typedef EFI_STATUS (EFIAPI *SMM_RT_LOCATE_HANDLE_BUFFER) (IN EFI_GUID *Protocol, OUT EFI_HANDLE **Buffer, OUT UINTN *NoHandles);
typedef EFI_STATUS (EFIAPI *SMM_RT_HANDLE_PROTOCOL) (IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, OUT VOID **Interface);
typedef EFI_STATUS (EFIAPI *SMM_RT_INSTALL_CONFIGURATION_TABLE) (IN EFI_GUID *Guid, IN VOID *Table);
typedef EFI_STATUS (EFIAPI *SMM_RT_GET_CONFIGURATION_TABLE) (IN EFI_GUID *Guid, OUT VOID **Table);
typedef EFI_STATUS (EFIAPI *SMM_RT_REGISTER_CALLBACK) (IN SMM_RT_CALLBACK_FUNCTION Function, IN VOID *Context, OUT VOID **Registration);
typedef EFI_STATUS (EFIAPI *SMM_RT_UNREGISTER_CALLBACK) (IN SMM_RT_CALLBACK_FUNCTION Function);

typedef struct {
  SMM_RT_LOCATE_PROTOCOL               LocateProtocol;
  SMM_RT_INSTALL_PROTOCOL_INTERFACE    InstallProtocolInterface;
  SMM_RT_REINSTALL_PROTOCOL_INTERFACE  ReinstallProtocolInterface;
  SMM_RT_UNINSTALL_PROTOCOL_INTERFACE  UninstallProtocolInterface;
  SMM_RT_INVOKE_CALLBACK               InvokeCallback;
  SMM_RT_REGISTER_PROTOCOL_NOTIFY      RegisterProtocolNotify;
  SMM_RT_QUERY_STATE                   QueryState;
  SMM_RT_LOCATE_HANDLE_BUFFER          LocateHandleBuffer;
  SMM_RT_HANDLE_PROTOCOL               HandleProtocol;
  SMM_RT_INSTALL_CONFIGURATION_TABLE   InstallConfigurationTable;
  SMM_RT_GET_CONFIGURATION_TABLE       GetConfigurationTable;
  SMM_RT_REGISTER_CALLBACK             RegisterCallback;
  SMM_RT_UNREGISTER_CALLBACK           UnregisterCallback;
  EFI_RUNTIME_SERVICES                 RuntimeServices;
  VOID                                 *CommunicationBuffer;
  VOID                                 *CommunicationHandler;
} SMM_RT_PROTOCOL;

/// Size of the communication buffer and the MessageLength written in it.
#define SMM_RT_COMMUNICATION_BUFFER_SIZE   16456
/// Data offsets: the callback's argument block and the registration word.
#define SMM_RT_COMM_ARGUMENTS_OFFSET       24
#define SMM_RT_COMM_REGISTRATION_OFFSET    32

#define SMM_RT_TABLE_ENTRIES               100

extern EFI_GUID  gSmmRtProtocolGuid;

#endif // FIRMWARE_PROTOCOL_SMM_RT_H_
