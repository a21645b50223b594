// The server ME (SPS firmware) and its host interface functions.
//
// HECI-1 (0:22:0) and HECI-2 (0:22:1) are PCI functions of the PCH. FD2 bit 1
// (RCBA + 0x3428) hides HECI-1 and bit 2 hides HECI-2: a hidden function
// reads all ones, ignores writes and decodes no memory. Configuration
// registers with behaviour:
//   0x04 command (bit 1 memory space, bit 2 bus master, bit 10 INTx disable)
//   0x10/0x14 64-bit memory BAR, 16 bytes (size probing with all ones)
//   0x40 FWSTS1 (HECI-1) / NMFS (HECI-2), read-only, owned by the ME
//   0x48 FWSTS2, read-only, owned by the ME
//   0x4C H_GS, the host's general status to the ME (HSIO handshake)
//   0x68 HSIO version, read-only, valid while FWSTS1 bits 31:28 show the ack
//   0xA0 interrupt delivery mode (bits 1:0)
//
// The ME runs beside the host. It is reset only at power-on (the board's
// creation, a flash attached), a global reset and a power loss: then it
// initialises (state 1) and reaches normal operation (state 5, operating
// mode 15) after `init_ns` of virtual time. Host resets leave it running;
// they only reset the host-side registers.
//
// HSIO handshake: the host writes 0x70000001 to H_GS; with the ME in normal
// operation it answers after `hsio_ack_ns` with FWSTS1 bits 31:28 = 7 and the
// version at 0x68; 0x70000000 ends the handshake (bits 31:28 back to 0).
//
// The HECI-1 memory window (16 bytes at the BAR, decoded while the function
// is visible, memory space is on and the BAR is not 0):
//   0x00 host circular-buffer write window: each dword written goes to the
//        host-to-ME buffer (dropped when the buffer is full)
//   0x04 H_CSR: bit 0 interrupt enable, bit 1 interrupt status (write 1 to
//        clear; the ME sets it when it reads the host buffer, answers or
//        finishes a reset), bit 2 interrupt generate (tells the ME to look),
//        bit 3 host ready, bit 4 host reset, 15:8 read pointer (the ME's),
//        23:16 write pointer, 31:24 depth (128 dwords)
//   0x08 ME circular-buffer read window: each read takes one dword from the
//        ME-to-host buffer (0 when it is empty)
//   0x0C ME_CSR: bit 3 ME ready, bit 4 ME reset request, pointers and depth
// Host reset handshake: host reset set drops host ready and ME ready and
// empties both buffers; `handshake_ns` later the ME is ready again and
// raises the interrupt status; the host then clears host reset and sets host
// ready. The ME asks for one by setting its reset request (and dropping both
// ready bits). The ME looks at the host buffer `service_ns` after an
// interrupt generate, takes every dword, puts the fragments together and
// answers a complete message `reply_ns` later, one fragment at a time as
// the host frees the buffer (each interrupt generate).
//
// Recovery: while bit 4 of the chassis FPGA's BIOS status register (0x20B)
// is set, the ME goes into recovery (state 2) `recovery_ns` after the write
// that set it (within 3 s), and comes up in recovery after an ME reset;
// clearing the bit does not bring it back before its next reset. A test
// may tell the ME to ignore the bit.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "board/bus.h"
#include "board/clock.h"
#include "board/me_firmware.h"

namespace board {

class Board;

namespace heci {
constexpr uint8_t kDev = 22, kFnHeci1 = 0, kFnHeci2 = 1;
constexpr uint16_t kVendorId = 0x8086, kDeviceIdHeci1 = 0x8C3A, kDeviceIdHeci2 = 0x8C3B;
constexpr uint32_t kClassCode = 0x078000;
constexpr uint8_t kRevision = 0x04;

// Configuration registers.
constexpr uint16_t kCommand = 0x04, kBar = 0x10, kBarHigh = 0x14, kFwsts1 = 0x40, kNmfs = 0x40, kFwsts2 = 0x48;
constexpr uint16_t kHgs = 0x4C, kHsioVersion = 0x68, kHidm = 0xA0;
constexpr uint16_t kCommandMemory = 1u << 1, kCommandBusMaster = 1u << 2, kCommandIntxDisable = 1u << 10;
constexpr uint32_t kBarFlags64 = 0x4;  // memory, 64-bit, not prefetchable
constexpr uint64_t kBarSize = 0x10;

// FWSTS1 fields.
constexpr uint32_t kStateMask = 0xF, kErrorShift = 12, kErrorMask = 0xFu << 12;
constexpr uint32_t kModeShift = 16, kModeMask = 0xFu << 16, kAckShift = 28, kAckMask = 0xFu << 28;
constexpr uint32_t kFlagFptBad = 1u << 5, kFlagInitComplete = 1u << 9, kFlagUpdateInProgress = 1u << 11;
constexpr uint32_t kFlagBootOptions = 1u << 24;
// Flag bits a test may set: everything but the state, error, mode and ack fields.
constexpr uint32_t kFlagMask = ~(kStateMask | kErrorMask | kModeMask | kAckMask);

// Current states and operating modes the model uses.
constexpr uint8_t kStateReset = 0, kStateInitialising = 1, kStateRecovery = 2, kStateNormal = 5;
constexpr uint8_t kStateTransition = 7, kStateNotReady = 15;
constexpr uint8_t kModeSps = 15;

// FWSTS2: bits 3:1 the recovery cause.
constexpr uint32_t kRecoveryCauseShift = 1, kRecoveryCauseMask = 7u << 1;
constexpr uint8_t kRecoveryCausePlatform = 3;  // forced by the platform (the FPGA)

// HSIO handshake on H_GS.
constexpr uint32_t kHgsGetHsioVersion = 0x70000001, kHgsEndHsio = 0x70000000;
constexpr uint8_t kAckHsio = 7;

// HECI memory registers.
constexpr uint64_t kHostWindow = 0x00, kHostCsr = 0x04, kMeWindow = 0x08, kMeCsr = 0x0C;
constexpr uint32_t kCsrIe = 1u << 0, kCsrIs = 1u << 1, kCsrIg = 1u << 2, kCsrReady = 1u << 3, kCsrReset = 1u << 4;
constexpr unsigned kDepth = 128;  // dwords in each circular buffer

// NMFS (HECI-2 0x40): bit 31 node manager enabled.
constexpr uint32_t kNmfsEnabled = 1u << 31;

// Addresses a scenario may assign to the BARs (what a PCI enumerator would).
constexpr uint64_t kDefaultHeci1Bar = 0xFED1A000, kDefaultHeci2Bar = 0xFED1A010;
}  // namespace heci

struct MeConfig {
  uint64_t init_ns = 200 * kNsPerMs;      // ME reset to normal operation
  uint64_t service_ns = 50 * kNsPerUs;    // interrupt generate to the ME reading the host buffer
  uint64_t reply_ns = 1 * kNsPerMs;       // a complete request to its answer
  uint64_t handshake_ns = 1 * kNsPerMs;   // host reset to the ME ready again
  uint64_t hsio_ack_ns = 500 * kNsPerUs;  // GETHsioVER to the ack
  uint64_t recovery_ns = 1 * kNsPerSecond;  // FPGA bit 4 to recovery
  uint32_t hsio_version = 0x00020015;     // what 0x68 shows after the ack
  uint32_t nmfs = 0;                      // node manager firmware status (bit 31: enabled)
  uint64_t nonce_seed = 0x5350535F4E4F4E43ULL;  // makes the HMRFPO nonces (one per ME boot)
};

// Faults a test injects. kNeverReady, kBrokenBufferCounts and
// kHsioNeverAcknowledged hold until ClearFaults; the others hit the next
// message they can.
enum class MeFault : uint8_t {
  kNeverReady,              // ME ready never comes (nor after a reset handshake)
  kResetRequestMidMessage,  // the ME asks for a reset between two fragments of a message
  kNoReply,                 // the next request gets no answer
  kWrongReplyLength,        // the next answer is 4 bytes short (or 4 bytes of zeros long when it has 4)
  kBrokenBufferCounts,      // both CSRs show 200 dwords in their buffers
  kHsioNeverAcknowledged,   // GETHsioVER is never acknowledged
};

// A message the ME received, as tests see it.
struct MeMessage {
  uint8_t me_address = 0;
  uint8_t host_address = 0;
  std::vector<uint8_t> bytes;
};

// One HECI PCI function. The ME (not the host) writes the status registers
// through Poke; the block notifies the ME of host writes that matter.
class HeciFunction : public PciFunction {
 public:
  HeciFunction(Board& board, uint8_t fn);
  // Memory BAR as programmed (64 bits, flags cleared); 0 when unprogrammed.
  uint64_t bar() const;
  bool memory_enabled() const { return (Peek(heci::kCommand, 2) & heci::kCommandMemory) != 0; }

 protected:
  void OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) override;

 private:
  Board& board_;
};

class ManagementEngine {
 public:
  explicit ManagementEngine(Board& board, const MeConfig& config = {});
  ~ManagementEngine();
  ManagementEngine(const ManagementEngine&) = delete;
  ManagementEngine& operator=(const ManagementEngine&) = delete;

  HeciFunction& heci1() { return heci1_; }
  HeciFunction& heci2() { return heci2_; }
  const MeConfig& config() const { return config_; }

  // ---- ME life ----
  // An ME reset: power-on, global reset, power loss (the board calls it).
  void ResetMe();
  // The board's reset of `kind` (after its own devices and the observers).
  void OnBoardReset(ResetKind kind);
  // FD2 changed: applies the hide bits and the memory decode.
  void ApplyFunctionDisable(uint32_t fd2);
  // Re-maps the HECI memory window after a BAR or command change.
  void UpdateDecode();

  // ---- status as the host sees it ----
  uint32_t fwsts1() const;
  uint32_t fwsts2() const { return fwsts2_; }
  uint8_t current_state() const { return state_; }
  uint8_t operating_mode() const { return mode_; }
  bool in_recovery() const { return state_ == heci::kStateRecovery; }

  // ---- firmware and flash ----
  me::MeFirmware& firmware() { return firmware_; }
  // Where the ME reads its region (the flash attachment sets it; empty:
  // no flash, no region). Read at every ME reset.
  using RegionReader = std::function<std::vector<uint8_t>()>;
  void SetRegionReader(RegionReader reader) { region_reader_ = std::move(reader); }
  // Host program and erase cycles in the ME region pass only while this is
  // true (HMRFPO enabled); the SPI controller asks.
  bool host_region_writes_open() const { return firmware_.override_open(); }
  // Opens the override without HMRFPO, until the next ME reset: for flows
  // that write the ME region with no ME update service in the BIOS.
  void OpenOverrideForTest() { firmware_.OpenOverride(); }

  // ---- HECI interface ----
  uint32_t host_csr() const;
  uint32_t me_csr() const;
  bool me_ready() const { return me_ready_; }
  // The ME asks the host for a reset handshake.
  void RequestInterfaceReset();
  const std::vector<MeMessage>& received() const { return received_; }
  void ClearReceived() { received_.clear(); }
  uint64_t dropped_host_writes() const { return dropped_writes_; }
  uint64_t empty_reads() const { return empty_reads_; }

  void InjectFault(MeFault fault);
  void ClearFaults();

  // ---- test controls ----
  // Each setter stops the transitions in flight (initialisation, recovery
  // entry) so the value stays what the test set.
  void SetCurrentState(uint8_t state);
  void SetErrorCode(uint8_t error);
  void SetOperatingMode(uint8_t mode);
  // Flag bits of FWSTS1 (kFlagMask): bits of `mask` take the value of `bits`.
  void SetFlags(uint32_t mask, uint32_t bits);
  void SetFwsts2(uint32_t value) { fwsts2_ = value; Publish(); }
  void SetNodeManagerStatus(uint32_t nmfs);
  // The ME ignores FPGA bit 4 (no recovery) while this is set.
  void IgnoreFpgaRecoveryRequest(bool ignore) { ignore_fpga_ = ignore; }
  // What a PCI enumerator does: BAR and memory decode of a function.
  void AssignBar(uint8_t fn, uint64_t address);

 private:
  void Publish();
  void CancelTransitions();
  void FinishInitialisation();
  void EnterRecovery();
  void OnHostGeneralStatus(uint32_t value);
  void OnFpgaWrite(uint64_t offset, unsigned width);
  bool FpgaRequestsRecovery() const;
  void Cancel(VirtualClock::EventId* id);
  // HECI interface.
  class Window;
  uint64_t WindowRead(uint64_t offset, unsigned width);
  void WindowWrite(uint64_t offset, unsigned width, uint64_t value);
  void WriteHostCsr(uint32_t value);
  void ResetInterface();
  void FinishHandshake();
  void SetMeReady(bool ready);
  void Service();
  void Answer();
  void PushFragments();
  void Interrupt() { host_is_ = true; }
  bool Fault(MeFault fault) const;
  void TakeFault(MeFault fault);
  uint32_t HostCount() const { return static_cast<uint8_t>(host_wp_ - host_rp_); }
  uint32_t MeCount() const { return static_cast<uint8_t>(me_wp_ - me_rp_); }

  Board& board_;
  MeConfig config_;
  HeciFunction heci1_;
  HeciFunction heci2_;
  std::unique_ptr<Window> window_;
  uint64_t mapped_bar_ = 0;
  me::MeFirmware firmware_;
  RegionReader region_reader_;
  uint64_t me_resets_ = 0;
  bool running_ = false;  // initialisation finished since the last ME reset

  uint8_t state_ = heci::kStateInitialising;
  uint8_t error_ = 0;
  uint8_t mode_ = heci::kModeSps;
  uint32_t flags_ = 0;
  uint8_t ack_ = 0;
  uint32_t fwsts2_ = 0;
  uint32_t hsio_version_shown_ = 0;
  uint32_t nmfs_ = 0;
  bool ignore_fpga_ = false;
  uint32_t faults_ = 0;  // bit per MeFault
  VirtualClock::EventId init_event_ = 0;
  VirtualClock::EventId recovery_event_ = 0;
  VirtualClock::EventId hsio_event_ = 0;

  // HECI interface state.
  std::array<uint32_t, heci::kDepth> host_buffer_{};
  std::array<uint32_t, heci::kDepth> me_buffer_{};
  uint8_t host_wp_ = 0, host_rp_ = 0, me_wp_ = 0, me_rp_ = 0;
  bool host_ie_ = false, host_is_ = false, host_ready_ = false, host_reset_ = false;
  bool me_ready_ = false, me_reset_request_ = false;
  me::FragmentAssembler assembler_;
  std::deque<MeMessage> requests_;               // complete, waiting for their answer
  std::deque<std::vector<uint32_t>> outgoing_;   // answer fragments not yet in the buffer
  bool outgoing_started_ = false;                // a fragment of the answer went out
  std::vector<MeMessage> received_;
  uint64_t dropped_writes_ = 0, empty_reads_ = 0;
  VirtualClock::EventId service_event_ = 0;
  VirtualClock::EventId answer_event_ = 0;
  VirtualClock::EventId handshake_event_ = 0;

  friend class HeciFunction;
};

}  // namespace board
