/** @file
  EFI_TREE_PROTOCOL: the TPM 2.0 boot-service interface (capability, the
  event log, hash-log-extend, command submission).
**/
#ifndef PLATFORM_PROTOCOL_TREE_PROTOCOL_H_
#define PLATFORM_PROTOCOL_TREE_PROTOCOL_H_

#include <Uefi.h>

// Declares the binary interface to a TPM 2.0 during boot: a table of four function pointers and
// the packed records they exchange. GetCapability reports the supported hashes, log formats and
// command size limits, which bound what a caller may pass to the other functions.
// HashLogExtendEvent takes a caller-built event record whose header names the PCR, and GetEventLog
// returns where the resulting log lies.
#define EFI_TREE_PROTOCOL_GUID \
  { 0x607f766c, 0x7455, 0x42be, { 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f } }

typedef struct _EFI_TREE_PROTOCOL EFI_TREE_PROTOCOL;

typedef UINT32  TREE_EVENT_LOG_BITMAP;
typedef UINT32  TREE_EVENT_LOG_FORMAT;

// The value serves both as a bit in SupportedEventLogs and as the EventLogFormat argument of
// GetEventLog.
#define TREE_EVENT_LOG_FORMAT_TCG_1_2       0x00000001
#define TREE_BOOT_HASH_ALG_SHA1             0x00000001
#define TREE_BOOT_HASH_ALG_SHA256           0x00000002
// This and PE_COFF_IMAGE are bits for the 64-bit Flags of HashLogExtendEvent, hence the ULL
// suffix; both together give 0x11.
#define TREE_EXTEND_ONLY                    0x0000000000000001ULL
#define PE_COFF_IMAGE                       0x0000000000000010ULL
#define TREE_EVENT_HEADER_VERSION           1

#pragma pack(1)

typedef struct {
  UINT8  Major;
  UINT8  Minor;
} TREE_VERSION;

typedef struct {
  UINT8                  Size;
  TREE_VERSION           StructureVersion;
  TREE_VERSION           ProtocolVersion;
  // Sits at offset 5 because of the packing. Natural alignment would move it to 8 and grow the
  // record from 22 to 28 bytes.
  UINT32                 HashAlgorithmBitmap;
  TREE_EVENT_LOG_BITMAP  SupportedEventLogs;
  BOOLEAN                TrEEPresentFlag;
  UINT16                 MaxCommandSize;
  UINT16                 MaxResponseSize;
  UINT32                 ManufacturerID;
} TREE_BOOT_SERVICE_CAPABILITY;

typedef struct {
  UINT32  HeaderSize;
  UINT16  HeaderVersion;
  // At offset 6 of the header, so it is not naturally aligned; access it through the packed type
  // and not through a plain UINT32 pointer.
  UINT32  PCRIndex;
  UINT32  EventType;
} TrEE_EVENT_HEADER;

typedef struct {
  // With 10 bytes of event data this is 4 + 14 + 10 = 28.
  UINT32             Size;     ///< whole record: this field, the header and the event data
  TrEE_EVENT_HEADER  Header;
  // Variable-length tail. sizeof (TrEE_EVENT) is 19 because it counts this one byte, so derive
  // sizes from the 18 bytes in front of it.
  UINT8              Event[1];
} TrEE_EVENT;

#pragma pack()

static_assert (sizeof (TREE_BOOT_SERVICE_CAPABILITY) == 22, "TREE_BOOT_SERVICE_CAPABILITY");
static_assert (sizeof (TrEE_EVENT_HEADER) == 14, "TrEE_EVENT_HEADER");

typedef EFI_STATUS (EFIAPI *EFI_TREE_GET_CAPABILITY) (
  IN     EFI_TREE_PROTOCOL             *This,
  IN OUT TREE_BOOT_SERVICE_CAPABILITY  *ProtocolCapability
  );

typedef EFI_STATUS (EFIAPI *EFI_TREE_GET_EVENT_LOG) (
  IN  EFI_TREE_PROTOCOL      *This,
  IN  TREE_EVENT_LOG_FORMAT  EventLogFormat,
  OUT EFI_PHYSICAL_ADDRESS   *EventLogLocation,
  OUT EFI_PHYSICAL_ADDRESS   *EventLogLastEntry,
  OUT BOOLEAN                *EventLogTruncated
  );

// There is no PCR argument: the index and the event type travel in Event->Header.
typedef EFI_STATUS (EFIAPI *EFI_TREE_HASH_LOG_EXTEND_EVENT) (
  IN EFI_TREE_PROTOCOL     *This,
  IN UINT64                Flags,
  IN EFI_PHYSICAL_ADDRESS  DataToHash,
  IN UINT64                DataToHashLen,
  IN TrEE_EVENT            *Event
  );

typedef EFI_STATUS (EFIAPI *EFI_TREE_SUBMIT_COMMAND) (
  IN EFI_TREE_PROTOCOL  *This,
  IN UINT32             InputParameterBlockSize,
  IN UINT8              *InputParameterBlock,
  IN UINT32             OutputParameterBlockSize,
  IN UINT8              *OutputParameterBlock
  );

struct _EFI_TREE_PROTOCOL {
  EFI_TREE_GET_CAPABILITY         GetCapability;
  EFI_TREE_GET_EVENT_LOG          GetEventLog;
  EFI_TREE_HASH_LOG_EXTEND_EVENT  HashLogExtendEvent;
  EFI_TREE_SUBMIT_COMMAND         SubmitCommand;
};

extern EFI_GUID  gEfiTrEEProtocolGuid;

#endif // PLATFORM_PROTOCOL_TREE_PROTOCOL_H_
