// Shared pieces of the TCG DXE stand-in: the TPM link of the running boot,
// the SHA-1 event log, hashing and the per-boot state.
#pragma once

#include <Uefi.h>
#include <IndustryStandard/UefiTcgPlatform.h>
#include <Protocol/TcgService.h>
#include <Protocol/TpmPhysicalPresenceService.h>
#include <Protocol/TpmTransport.h>
#include <Protocol/TrEEPlatformAuth.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "TcgStandIn/TcgStandIn.h"

namespace tcg_standin {

using Sha1Digest = std::array<uint8_t, 20>;
using Sha256Digest = std::array<uint8_t, 32>;

Sha1Digest Sha1(std::span<const uint8_t> data);
Sha256Digest Sha256(std::span<const uint8_t> data);

enum class Family : uint8_t { kTpm12, kTpm20 };

// Sends one command and returns the response; false when the exchange
// itself failed (no answer).
class TpmLink {
 public:
  virtual ~TpmLink() = default;
  virtual bool Submit(std::span<const uint8_t> command, std::vector<uint8_t>* response) = 0;
  // The response code, or UINT32_MAX when the exchange failed.
  uint32_t Run(std::span<const uint8_t> command, std::vector<uint8_t>* response = nullptr);
};

// TPM 1.2 over the FIFO registers at 0xFED40000.
std::unique_ptr<TpmLink> MakeFifoLink();
// TPM 2.0 through TPM_TRANSPORT_PROTOCOL.
std::unique_ptr<TpmLink> MakeTransportLink(TPM_TRANSPORT_PROTOCOL* transport);

// The SHA-1 event log in ACPI NVS memory, with its published table.
class EventLog {
 public:
  EventLog(uint8_t* area, uint32_t capacity, TCG_EVENT_LOG_TABLE* table);
  // Appends one record; false (and the log marked truncated) when it does
  // not fit.
  bool Append(const TCG_PCR_EVENT_HDR& header, std::span<const uint8_t> event);
  bool Fits(size_t event_size) const { return used_ + sizeof(TCG_PCR_EVENT_HDR) + event_size <= capacity_; }
  uint32_t count() const { return count_; }
  EFI_PHYSICAL_ADDRESS location() const;
  EFI_PHYSICAL_ADDRESS last_entry() const;
  bool truncated() const { return table_->Truncated != 0; }
  void MarkTruncated() { table_->Truncated = TRUE; }

 private:
  uint8_t* area_;
  uint32_t capacity_;
  uint32_t used_ = 0;
  uint32_t last_ = 0;
  uint32_t count_ = 0;
  TCG_EVENT_LOG_TABLE* table_;
};

struct DxeState {
  Family family = Family::kTpm12;
  EFI_BOOT_SERVICES* bs = nullptr;
  EFI_RUNTIME_SERVICES* rt = nullptr;
  std::unique_ptr<TpmLink> tpm;
  std::unique_ptr<EventLog> log;
  EFI_TCG_PROTOCOL* tcg = nullptr;                     // 1.2
  TCG_PHYSICAL_PRESENCE_SERVICE_PROTOCOL* tcg_pp = nullptr;
  TREE_PROTOCOL_INSTANCE* tree = nullptr;              // 2.0
  TREE_PHYSICAL_PRESENCE_SERVICE_PROTOCOL* tree_pp = nullptr;
  EFI_EVENT ready_to_boot = nullptr;
};

// The state of the running boot's driver (one DXE phase at a time).
DxeState& State();

// Hashes `data` into the SHA-1 digest of `header` and extends the PCR with
// it (both banks on 2.0), then logs the record. EFI_OUT_OF_RESOURCES when
// the log has no room (nothing extended), EFI_DEVICE_ERROR when the TPM
// refused the extend.
EFI_STATUS HashLogExtend(TCG_PCR_EVENT_HDR* header, std::span<const uint8_t> data, std::span<const uint8_t> event,
                         bool log);

// Runs physical-presence commands in order (see the .cpp).
EFI_STATUS RunSequence(const std::vector<std::vector<uint8_t>>& commands, UINT32* response);
// A caller's raw command to the TPM, its response copied back.
EFI_STATUS PassThrough(UINT32 in_size, const UINT8* in, UINT32 out_size, UINT8* out);

// A physical address of the board as bytes (length 0: empty span).
std::span<const uint8_t> PhysicalBytes(EFI_PHYSICAL_ADDRESS address, UINT64 length);
EFI_PHYSICAL_ADDRESS PhysicalOf(const void* pointer);

// Family parts.
EFI_STATUS InstallTcg12(DxeState& state);
EFI_STATUS InstallTrEE(DxeState& state);
// Carries out a physical-presence operation; *response gets the TCG PPI
// response (0, a TPM return code, or TCG_PP_OPERATION_RESPONSE_BIOS_FAILURE).
EFI_STATUS ExecuteTcg12(UINT8 operation, UINT32* response);
EFI_STATUS ExecuteTrEE(UINT8 operation, UINT32* response);
// Makes presence usable for a request that waited for this boot (1.2).
void AssertPresenceForRequest();
// Entries of the PEIM and the register-level transport.
EFI_STATUS PhysicalPresencePeiEntry(void* file, void* pei_services);
EFI_STATUS TpmRegisterTransportDxeEntry(void* image, void* system_table);

// Ready-to-boot lock of each family.
void LockTcg12();
void LockTrEE();

}  // namespace tcg_standin
