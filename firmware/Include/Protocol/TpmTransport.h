/** @file
  TPM_TRANSPORT_PROTOCOL: byte-level exchange of TPM 2.0 commands and
  responses with the TPM at 0xFED40000 over its FIFO or CRB registers, in
  the DXE and in the SMM protocol database. Members take the protocol
  pointer first (unused); every member returns an EFI_STATUS.
**/
#ifndef FIRMWARE_PROTOCOL_TPM_TRANSPORT_H_
#define FIRMWARE_PROTOCOL_TPM_TRANSPORT_H_

#include <Uefi.h>

#define TPM_TRANSPORT_PROTOCOL_GUID \
  { 0x18D1324C, 0x7C8F, 0x489E, { 0x91, 0x8D, 0x3B, 0x7B, 0x78, 0x60, 0x52, 0x33 } }

typedef struct _TPM_TRANSPORT_PROTOCOL TPM_TRANSPORT_PROTOCOL;

/// Sends a command and collects its response (*OutputSize: capacity in,
/// response length out).
typedef EFI_STATUS (EFIAPI *TPM_TRANSPORT_SUBMIT_COMMAND) (
  IN     TPM_TRANSPORT_PROTOCOL  *This,
  IN     UINT8                   *InputBuffer,
  IN     UINT32                  InputSize,
  OUT    UINT8                   *OutputBuffer,
  IN OUT UINT32                  *OutputSize
  );

/// Obtains locality 0.
typedef EFI_STATUS (EFIAPI *TPM_TRANSPORT_REQUEST_USE) (IN TPM_TRANSPORT_PROTOCOL *This);

/// Hands a command to the TPM and starts it, without waiting.
typedef EFI_STATUS (EFIAPI *TPM_TRANSPORT_SEND) (IN TPM_TRANSPORT_PROTOCOL *This, IN UINT8 *Buffer, IN UINT32 Size);

/// Collects the response of a started command.
typedef EFI_STATUS (EFIAPI *TPM_TRANSPORT_RECEIVE) (IN TPM_TRANSPORT_PROTOCOL *This, OUT UINT8 *Buffer, IN OUT UINT32 *Size);

struct _TPM_TRANSPORT_PROTOCOL {
  TPM_TRANSPORT_SUBMIT_COMMAND  SubmitCommand;
  TPM_TRANSPORT_REQUEST_USE     RequestUse;
  TPM_TRANSPORT_SEND            Send;
  TPM_TRANSPORT_RECEIVE         Receive;
};

extern EFI_GUID  gTpmTransportProtocolGuid;

#endif // FIRMWARE_PROTOCOL_TPM_TRANSPORT_H_
