/** @file
  TCG PC Client platform firmware types: the SHA-1 (TCG 1.2) event record
  of the firmware event log and the event types the firmware measures.
**/
#ifndef PLATFORM_INDUSTRY_STANDARD_UEFI_TCG_PLATFORM_H_
#define PLATFORM_INDUSTRY_STANDARD_UEFI_TCG_PLATFORM_H_

#include <Uefi/UefiBaseType.h>

#define SHA1_DIGEST_SIZE    20
#define SHA256_DIGEST_SIZE  32

//
// Event types.
//
#define EV_POST_CODE                   0x00000001
#define EV_NO_ACTION                   0x00000003
#define EV_SEPARATOR                   0x00000004
#define EV_S_CRTM_VERSION              0x00000008
#define EV_EFI_PLATFORM_FIRMWARE_BLOB  0x80000008

//
// TPM 1.2 algorithm identifier of SHA-1 (TCG_ALGORITHM_ID).
//
#define TPM_ALG_SHA  0x00000004

typedef UINT32  TCG_PCRINDEX;
typedef UINT32  TCG_EVENTTYPE;
typedef UINT32  TCG_ALGORITHM_ID;

#pragma pack(1)

typedef struct {
  UINT8  digest[SHA1_DIGEST_SIZE];
} TCG_DIGEST;

/// Header of a log record: PCR, type, SHA-1 digest, event size.
typedef struct {
  TCG_PCRINDEX   PCRIndex;
  TCG_EVENTTYPE  EventType;
  TCG_DIGEST     Digest;
  UINT32         EventSize;
} TCG_PCR_EVENT_HDR;

/// A log record: the header and EventSize bytes of event data.
typedef struct {
  TCG_PCRINDEX   PCRIndex;
  TCG_EVENTTYPE  EventType;
  TCG_DIGEST     Digest;
  UINT32         EventSize;
  UINT8          Event[1];
} TCG_PCR_EVENT;

/// Event data of EV_EFI_PLATFORM_FIRMWARE_BLOB.
typedef struct {
  EFI_PHYSICAL_ADDRESS  BlobBase;
  UINT64                BlobLength;
} EFI_PLATFORM_FIRMWARE_BLOB;

#pragma pack()

static_assert (sizeof (TCG_PCR_EVENT_HDR) == 32, "TCG_PCR_EVENT_HDR");
static_assert (OFFSET_OF (TCG_PCR_EVENT_HDR, EventSize) == 28, "TCG_PCR_EVENT_HDR.EventSize");
static_assert (sizeof (EFI_PLATFORM_FIRMWARE_BLOB) == 16, "EFI_PLATFORM_FIRMWARE_BLOB");

#endif // PLATFORM_INDUSTRY_STANDARD_UEFI_TCG_PLATFORM_H_
