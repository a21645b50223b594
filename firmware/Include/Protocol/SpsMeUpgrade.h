/** @file
  SPS ME upgrade protocol (DXE): the DXE instance of the ME region update
  service. The SMM update service reads one thing of it: the HMRFPO
  information (the nonce of the HMRFPO_LOCK the DXE instance sent, and the
  factory-default area the ME answered with), through the instance's
  context: the interface lies SPS_ME_UPGRADE_CONTEXT_INTERFACE_OFFSET bytes
  after the context's "SPSU" signature, the HMRFPO_INFO pointer
  SPS_ME_UPGRADE_CONTEXT_HMRFPO_INFO_OFFSET bytes after it. Neither offset
  is naturally aligned: read the pointer and the signature unaligned.
**/
#ifndef FIRMWARE_PROTOCOL_SPS_ME_UPGRADE_H_
#define FIRMWARE_PROTOCOL_SPS_ME_UPGRADE_H_

#include <Uefi/UefiBaseType.h>

#define SPS_ME_UPGRADE_PROTOCOL_GUID \
  { 0xCA959F40, 0xDB17, 0x4555, { 0x81, 0x35, 0xDC, 0xAB, 0x0A, 0x69, 0x76, 0xB7 } }

#define SPS_ME_UPGRADE_CONTEXT_SIGNATURE           SIGNATURE_32 ('S', 'P', 'S', 'U')
#define SPS_ME_UPGRADE_CONTEXT_HMRFPO_INFO_OFFSET  4
#define SPS_ME_UPGRADE_CONTEXT_INTERFACE_OFFSET    81

#pragma pack(1)
///
/// What an HMRFPO_LOCK answered (offsets in the ME region; the limit is
/// used as the length of the factory-default area).
///
typedef struct {
  UINT8     Valid;
  UINT64    Nonce;
  UINT32    FactoryDefaultBase;
  UINT32    FactoryDefaultLimit;
  UINT8     Result;
} HMRFPO_INFO;
#pragma pack()

static_assert (sizeof (HMRFPO_INFO) == 18, "HMRFPO_INFO is 18 bytes");
static_assert (OFFSET_OF (HMRFPO_INFO, Nonce) == 1, "HMRFPO_INFO nonce");
static_assert (OFFSET_OF (HMRFPO_INFO, Result) == 17, "HMRFPO_INFO result");

extern EFI_GUID  gSpsMeUpgradeProtocolGuid;

#endif // FIRMWARE_PROTOCOL_SPS_ME_UPGRADE_H_
