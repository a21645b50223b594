/** @file
  The physical-presence services of the TCG (TPM 1.2) and TrEE (TPM 2.0)
  DXE drivers: their first member carries out a TCG physical-presence
  operation at once, with real TPM commands.
**/
#ifndef FIRMWARE_PROTOCOL_TPM_PHYSICAL_PRESENCE_SERVICE_H_
#define FIRMWARE_PROTOCOL_TPM_PHYSICAL_PRESENCE_SERVICE_H_

#include <Uefi.h>
#include <Protocol/TcgService.h>

#define TCG_PHYSICAL_PRESENCE_SERVICE_PROTOCOL_GUID \
  { 0x15F81FC9, 0x9304, 0x407B, { 0x89, 0xC2, 0x2C, 0xAC, 0x35, 0x86, 0x10, 0xA7 } }
#define TREE_PHYSICAL_PRESENCE_SERVICE_PROTOCOL_GUID \
  { 0x469718DF, 0x6F19, 0x43E7, { 0x90, 0x3B, 0xEA, 0x6B, 0x03, 0x55, 0x55, 0xBB } }

typedef struct _TREE_PHYSICAL_PRESENCE_SERVICE_PROTOCOL TREE_PHYSICAL_PRESENCE_SERVICE_PROTOCOL;

/// TPM 1.2: (TCG protocol, operation, response).
typedef EFI_STATUS (EFIAPI *TCG_EXECUTE_PHYSICAL_PRESENCE) (
  IN  EFI_TCG_PROTOCOL  *TcgProtocol,
  IN  UINT8             Operation,
  OUT UINT32            *Response
  );

typedef struct {
  TCG_EXECUTE_PHYSICAL_PRESENCE  ExecutePhysicalPresence;
} TCG_PHYSICAL_PRESENCE_SERVICE_PROTOCOL;

/// TPM 2.0: (service, operation, response, operation parameter).
typedef EFI_STATUS (EFIAPI *TREE_EXECUTE_PHYSICAL_PRESENCE) (
  IN  TREE_PHYSICAL_PRESENCE_SERVICE_PROTOCOL  *This,
  IN  UINT8                                    Operation,
  OUT UINT32                                   *Response,
  IN  UINT32                                   Parameter
  );

struct _TREE_PHYSICAL_PRESENCE_SERVICE_PROTOCOL {
  TREE_EXECUTE_PHYSICAL_PRESENCE  ExecutePhysicalPresence;
};

extern EFI_GUID  gTcgPhysicalPresenceServiceProtocolGuid;
extern EFI_GUID  gTrEEPhysicalPresenceServiceProtocolGuid;

#endif // FIRMWARE_PROTOCOL_TPM_PHYSICAL_PRESENCE_SERVICE_H_
