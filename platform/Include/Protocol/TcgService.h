/** @file
  EFI_TCG_PROTOCOL: the TPM 1.2 boot-service interface of the TCG EFI
  protocol (status, hashing, the SHA-1 event log, pass-through).
**/
#ifndef PLATFORM_PROTOCOL_TCG_SERVICE_H_
#define PLATFORM_PROTOCOL_TCG_SERVICE_H_

#include <Uefi.h>
#include <IndustryStandard/UefiTcgPlatform.h>

// Declares the binary interface through which boot-time code reaches a TPM 1.2: a table of five
// function pointers and the packed capability record that the first of them fills. A caller can
// use StatusCheck to learn whether the TPM is present and active, then hash, log and extend in
// separate steps or in one call through HashLogExtendEvent. Raw TPM commands go through
// PassThroughToTpm.
#define EFI_TCG_PROTOCOL_GUID \
  { 0xf541796d, 0xa62e, 0x4954, { 0xa7, 0x75, 0x95, 0x84, 0xf6, 0x1b, 0x9c, 0xdd } }

typedef struct _EFI_TCG_PROTOCOL EFI_TCG_PROTOCOL;

#pragma pack(1)

typedef struct {
  UINT8  Major;
  UINT8  Minor;
  UINT8  RevMajor;
  UINT8  RevMinor;
} TCG_VERSION;

/// What StatusCheck reports (12 bytes).
typedef struct {
  UINT8        Size;
  TCG_VERSION  StructureVersion;
  TCG_VERSION  ProtocolSpecVersion;
  UINT8        HashAlgorithmBitmap;   ///< bit 0: SHA-1
  BOOLEAN      TPMPresentFlag;
  BOOLEAN      TPMDeactivatedFlag;
} TCG_EFI_BOOT_SERVICE_CAPABILITY;

#pragma pack()

// 1 + 4 + 4 + 1 + 1 + 1 = 12; a field added or widened breaks the build here instead of shifting
// what callers read.
static_assert (sizeof (TCG_EFI_BOOT_SERVICE_CAPABILITY) == 12, "TCG_EFI_BOOT_SERVICE_CAPABILITY");

// Same bit as bit 0 of HashAlgorithmBitmap, so a caller can test the bitmap with it.
#define TCG_EFI_HASH_ALGORITHM_SHA1  0x01

// Both log positions come back as 64-bit physical addresses, even on IA32 where a pointer has 32
// bits.
typedef EFI_STATUS (EFIAPI *EFI_TCG_STATUS_CHECK) (
  IN  EFI_TCG_PROTOCOL                 *This,
  OUT TCG_EFI_BOOT_SERVICE_CAPABILITY  *ProtocolCapability,
  OUT UINT32                           *TCGFeatureFlags,
  OUT EFI_PHYSICAL_ADDRESS             *EventLogLocation,
  OUT EFI_PHYSICAL_ADDRESS             *EventLogLastEntry
  );

// HashedDataLen and HashedDataResult are IN OUT, so both must hold defined values before the call.
typedef EFI_STATUS (EFIAPI *EFI_TCG_HASH_ALL) (
  IN     EFI_TCG_PROTOCOL  *This,
  IN     UINT8             *HashData,
  IN     UINT64            HashDataLen,
  IN     TCG_ALGORITHM_ID  AlgorithmId,
  IN OUT UINT64            *HashedDataLen,
  IN OUT UINT8             **HashedDataResult
  );

typedef EFI_STATUS (EFIAPI *EFI_TCG_LOG_EVENT) (
  IN     EFI_TCG_PROTOCOL  *This,
  IN     TCG_PCR_EVENT     *TCGLogData,
  IN OUT UINT32            *EventNumber,
  IN     UINT32            Flags
  );

// Both blocks are raw bytes with separate sizes. The output block is marked IN because the caller
// supplies the buffer; the response is written into it.
typedef EFI_STATUS (EFIAPI *EFI_TCG_PASS_THROUGH_TO_TPM) (
  IN EFI_TCG_PROTOCOL  *This,
  IN UINT32            TpmInputParameterBlockSize,
  IN UINT8             *TpmInputParameterBlock,
  IN UINT32            TpmOutputParameterBlockSize,
  IN UINT8             *TpmOutputParameterBlock
  );

// HashData is a physical address here, whereas HashAll takes a pointer, so a caller must convert
// explicitly.
typedef EFI_STATUS (EFIAPI *EFI_TCG_HASH_LOG_EXTEND_EVENT) (
  IN     EFI_TCG_PROTOCOL      *This,
  IN     EFI_PHYSICAL_ADDRESS  HashData,
  IN     UINT64                HashDataLen,
  IN     TCG_ALGORITHM_ID      AlgorithmId,
  IN OUT TCG_PCR_EVENT         *TCGLogData,
  IN OUT UINT32                *EventNumber,
  OUT    EFI_PHYSICAL_ADDRESS  *EventLogLastEntry
  );

// The order of the members is the interface: callers compiled elsewhere call by offset, so
// swapping two entries would send them to the wrong function.
struct _EFI_TCG_PROTOCOL {
  EFI_TCG_STATUS_CHECK           StatusCheck;
  EFI_TCG_HASH_ALL               HashAll;
  EFI_TCG_LOG_EVENT              LogEvent;
  EFI_TCG_PASS_THROUGH_TO_TPM    PassThroughToTpm;
  EFI_TCG_HASH_LOG_EXTEND_EVENT  HashLogExtendEvent;
};

extern EFI_GUID  gEfiTcgProtocolGuid;

#endif // PLATFORM_PROTOCOL_TCG_SERVICE_H_
