/** @file
  SMM communication protocol: hand a buffer to a GUID-named SMI handler.
**/
#ifndef PLATFORM_PROTOCOL_SMM_COMMUNICATION_H_
#define PLATFORM_PROTOCOL_SMM_COMMUNICATION_H_

#include <PiDxe.h>

// Carries messages from ordinary DXE or runtime code into SMM. The caller fills a header followed
// by its payload, and Communicate passes the buffer to the handler registered for HeaderGuid,
// which can write its answer back in place.
#define EFI_SMM_COMMUNICATION_PROTOCOL_GUID \
  { 0xc68ed8e2, 0x9dc6, 0x4cbd, { 0x9d, 0x94, 0xdb, 0x65, 0xac, 0xc5, 0xc3, 0x32 } }

typedef struct {
  EFI_GUID  HeaderGuid;
  UINTN     MessageLength;
  // Size buffers from the offset of Data, not sizeof: on IA32 the offset is 20 but sizeof is 24.
  UINT8     Data[1];
} EFI_SMM_COMMUNICATE_HEADER;

typedef struct _EFI_SMM_COMMUNICATION_PROTOCOL EFI_SMM_COMMUNICATION_PROTOCOL;

typedef EFI_STATUS (EFIAPI *EFI_SMM_COMMUNICATE2) (IN CONST EFI_SMM_COMMUNICATION_PROTOCOL *This, IN OUT VOID *CommBuffer, IN OUT UINTN *CommSize OPTIONAL);

struct _EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_SMM_COMMUNICATE2  Communicate;
};

#if defined(PLATFORM_TARGET_BUILD) && defined(MDE_CPU_IA32)
static_assert (sizeof (EFI_SMM_COMMUNICATION_PROTOCOL) == 4, "IA32 EFI_SMM_COMMUNICATION_PROTOCOL size");
#endif

extern EFI_GUID  gEfiSmmCommunicationProtocolGuid;

#endif // PLATFORM_PROTOCOL_SMM_COMMUNICATION_H_
