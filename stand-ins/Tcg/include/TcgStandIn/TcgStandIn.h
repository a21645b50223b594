// Stand-ins for the TCG components outside the system, as C++ modules for
// the simulated board:
//
//   "PhysicalPresencePei"      the lock-physical-presence PPI: FALSE while
//                              "PhysicalPresence" holds a request
//   "TcgDxe"                   the TCG DXE driver: EFI_TCG_PROTOCOL on a TPM
//                              1.2, EFI_TREE_PROTOCOL (with the platform
//                              authorization behind its members) on a TPM
//                              2.0, the event log, the physical-presence
//                              services, the lock at ready-to-boot
//   "TpmRegisterTransportDxe"  a register-level TPM_TRANSPORT_PROTOCOL for
//                              boots that do not carry the firmware's own
//                              transport (tests)
//
// RegisterTcgStandIns makes the names known to a loader:
//
//   tcg_standin::RegisterTcgStandIns(loader);
//   plan.peims = {{"PhysicalPresencePei"}, ...};
//   plan.drivers = {{"TpmRegisterTransportDxe"}, {"TcgDxe"}, ...};
//
// The TCG DXE driver follows PcdSelectedTpmInstance and installs nothing
// while PcdTpmHidden is set. It talks to a TPM 2.0 through
// TPM_TRANSPORT_PROTOCOL (the transport handles TPM 2.0 responses only) and
// to a TPM 1.2 over the FIFO registers itself. It publishes the SHA-1 event
// log for the operating system in the configuration table under
// TCG_EVENT_LOG_TABLE_GUID.
#pragma once

#include <Uefi.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace board {
class Board;
}
namespace cores {
class ImageLoader;
class DxeCore;
}

namespace tcg_standin {

inline constexpr const char* kPhysicalPresencePei = "PhysicalPresencePei";
inline constexpr const char* kTcgDxe = "TcgDxe";
inline constexpr const char* kTpmRegisterTransportDxe = "TpmRegisterTransportDxe";

struct TcgDxeOptions {
  uint32_t log_capacity = 0x10000;  // bytes of the event log area
};

void RegisterTcgStandIns(cores::ImageLoader& loader, TcgDxeOptions options = {});

// The published log: ACPI NVS memory below 4 GiB that the OS keeps.
#define TCG_EVENT_LOG_TABLE_GUID \
  { 0x5A0A4C3B, 0x41E7, 0x4D87, { 0x9C, 0x6B, 0x2E, 0x0B, 0x7D, 0x61, 0x3A, 0x52 } }
inline constexpr uint32_t kTcgEventLogSignature = 0x4C474354;  // "TCGL"
inline constexpr uint32_t kTcgEventLogFormatSha1 = 1;          // TCG 1.2 records

#pragma pack(1)
struct TCG_EVENT_LOG_TABLE {
  UINT32 Signature;
  UINT32 Format;
  UINT64 LogAddress;    // first record
  UINT32 LogSize;       // bytes in use
  UINT32 LogCapacity;
  UINT64 LastEntry;     // address of the last record, 0 when empty
  BOOLEAN Truncated;    // an event did not fit
};
#pragma pack()
static_assert(sizeof(TCG_EVENT_LOG_TABLE) == 33);

// The log bytes as the OS finds them through the configuration table of
// `dxe` (empty when nothing was published).
std::vector<uint8_t> PublishedLog(board::Board& board, const cores::DxeCore& dxe);

}  // namespace tcg_standin
