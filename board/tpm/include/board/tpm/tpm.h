// The board's TPM: a discrete TPM 1.2 or 2.0 at 0xFED40000 whose commands
// are answered by libtpms, behind the register front end of the TCG PC
// Client TPM profile (FIFO for both families, CRB for 2.0).
//
//   board::Board board;
//   board::tpm::TpmConfig config;
//   config.family = board::tpm::Family::kTpm20;
//   config.interface = board::tpm::Interface::kCrb;
//   auto tpm = board::tpm::AttachTpm(board, config);
//   tpm->ReadPcr(0);                          // host side channel (tests)
//   tpm->InjectFault({board::tpm::FaultKind::kNeverCompletes});
//
// Only locality 0 is decoded (0xFED40000-0xFED40FFF); the other localities
// float. With Family::kNone nothing claims the range and TPM_ACCESS reads
// 0xFF.
//
// Commands finish on the board's virtual clock: a command started with
// tpmGo (FIFO) or START (CRB) is handed to libtpms when its delay (per
// ordinal, configurable) has passed. A CANCEL (CRB) or commandCancel (FIFO,
// TPM 2.0) before that ends it with TPM_RC_CANCELED and the command never
// runs. A TPM 2.0 answers a command with a TPM 1.2 tag with TPM_RC_BAD_TAG
// in a 0x00C4 response, as the part does.
//
// Resets: the model keeps libtpms's non-volatile blobs (permanent state and
// the state saved by TPM2_Shutdown(STATE) / TPM_SaveState) in memory. Every
// board reset that asserts PLTRST# (all kinds but the INIT-only warm reset)
// powers the TPM off and on again: PCRs, sessions and the started state go,
// the firmware must send Startup again, and Startup(STATE) restores only
// after a saved state. The blobs can be saved to a file and loaded.
//
// libtpms holds one TPM per process: a second live attachment throws
// std::logic_error. Once the holder is destroyed a new attachment may choose
// either family. The attachment must be destroyed before its board.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "board/types.h"

namespace board {
class Board;
}

namespace board::tpm {

constexpr uint64_t kTpmBase = 0xFED40000ULL;
constexpr uint64_t kLocalitySize = 0x1000;
constexpr uint32_t kCrbBufferOffset = 0x80;
constexpr uint32_t kCrbBufferSize = 0xF80;  // 3968 bytes
constexpr uint32_t kFifoBufferSize = 4096;   // largest command or response

enum class Family : uint8_t { kNone, kTpm12, kTpm20 };
enum class Interface : uint8_t { kFifo, kCrb };

// Starting states, made with real commands through the host side channel
// when the TPM is attached (then the TPM is powered off and on, so firmware
// meets it unstarted).
enum class Preset : uint8_t {
  kFactory,                       // as libtpms makes it (1.2: enabled and activated, unowned; 2.0: fresh)
  kTpm12EnabledActivated,         // enabled, activated, endorsement key made, no owner
  kTpm12Deactivated,              // enabled, deactivated
  kTpm12Owned,                    // enabled, activated, owner installed
  kTpm12PresenceLifetimeLocked,   // command presence off, lifetime-locked
  kTpm20Fresh,                    // = kFactory on 2.0
  kTpm20OwnerAuth,                // owner authorization set
  kTpm20LockoutAuth,              // lockout authorization set
};

const char* FamilyName(Family family);
const char* InterfaceName(Interface interface);
const char* PresetName(Preset preset);

enum class FaultKind : uint8_t {
  kNone,
  kNeverCompletes,        // a started command stays in execution (CANCEL, abort and reset still end it)
  kBurstStuckZero,        // FIFO burstCount reads 0
  kLocalityNeverGranted,  // requestUse / requestAccess has no effect
  kFatalStatus,           // CRB TPM_CRB_CTRL_STS tpmSts (fatal error) set
  kResponseTag,           // responses carry `value` as their tag
  kResponseLength,        // responses carry `value` as their paramSize
};

struct Fault {
  FaultKind kind = FaultKind::kNone;
  uint32_t value = 0;      // tag or length for the response faults
  uint32_t skip = 0;       // commands that complete normally first
};

struct TpmConfig {
  Family family = Family::kTpm20;
  Interface interface = Interface::kFifo;
  Preset preset = Preset::kFactory;
  // Virtual time from tpmGo/START to the response, per ordinal; others
  // take default_delay_ns.
  uint64_t default_delay_ns = 1000000;  // 1 ms
  std::map<uint32_t, uint64_t> delay_ns;
  // FIFO burst count the TPM offers (bytes it takes or gives without a pause).
  uint16_t burst_count = 32;
  // Authorization values the presets install (owner / lockout on 2.0, owner
  // and SRK secrets on 1.2 are the SHA-1 of these texts).
  std::string owner_auth = "owner";
  std::string lockout_auth = "lockout";
  // Saved state (SaveState()) to start from instead of the preset; its
  // family must match.
  std::vector<uint8_t> state;
  Fault fault;
};

struct TpmCounters {
  uint64_t commands = 0;        // handed to libtpms (firmware and host)
  uint64_t host_commands = 0;   // through the side channel
  uint64_t cancelled = 0;
  uint64_t aborted = 0;         // dropped by commandReady / goIdle / reset while running
  uint64_t power_cycles = 0;    // PLTRST# resets
};

class Engine;
class CommandUnit;
class FrontEnd;

class AttachedTpm {
 public:
  AttachedTpm(Board& board, TpmConfig config);
  ~AttachedTpm();
  AttachedTpm(const AttachedTpm&) = delete;
  AttachedTpm& operator=(const AttachedTpm&) = delete;

  Family family() const { return config_.family; }
  Interface interface() const { return config_.interface; }
  const TpmConfig& config() const { return config_; }

  // ---- host side channel (tests, presets, tools) ----
  // Runs a command at once and returns the response. Throws
  // std::logic_error while a firmware command is in flight, or with no TPM.
  std::vector<uint8_t> HostCommand(std::span<const uint8_t> command);
  // A PCR's value in the SHA-1 (alg 0x0004) or, on 2.0, SHA-256 (0x000B)
  // bank. Throws std::runtime_error when the TPM refuses (e.g. not started).
  std::vector<uint8_t> ReadPcr(uint32_t index, uint16_t alg = 0x0004);
  // True between the start of a firmware command and its response.
  bool command_in_flight() const;

  // ---- faults ----
  void InjectFault(Fault fault);
  void ClearFaults() { InjectFault({}); }

  // ---- power ----
  // What PLTRST# does: libtpms terminated and initialised again with the
  // kept blobs, front end back to its power-on state.
  void PowerCycle();

  // ---- non-volatile state ----
  // The kept blobs in a self-describing byte form (family, then the blobs).
  std::vector<uint8_t> SaveState() const;
  // Replaces the blobs and powers the TPM on with them. Throws
  // std::invalid_argument for a damaged or foreign state (nothing changes).
  void LoadState(std::span<const uint8_t> state);
  void SaveStateFile(const std::string& path) const;
  void LoadStateFile(const std::string& path);
  const std::map<std::string, std::vector<uint8_t>>& blobs() const;

  const TpmCounters& counters() const { return counters_; }
  // Every firmware write to the registers, in order.
  RegisterLog& log();

  struct Link;  // what the board's reset observer reaches the attachment through

 private:
  void OnReset(ResetKind kind);
  void ApplyPreset();

  Board& board_;
  TpmConfig config_;
  TpmCounters counters_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<CommandUnit> unit_;
  std::unique_ptr<FrontEnd> front_;
  std::shared_ptr<Link> link_;
};

// Attaches a TPM to `board` (the caller owns it). Throws std::logic_error
// when libtpms is already held in this process or the board has a TPM, and
// std::invalid_argument for CRB on a TPM 1.2 or a state of another family.
std::unique_ptr<AttachedTpm> AttachTpm(Board& board, TpmConfig config = {});

// The state byte form of SaveState() parsed into its family and blobs.
// Returns false (and leaves the outputs alone) for anything malformed.
bool ParseState(std::span<const uint8_t> state, Family* family, std::map<std::string, std::vector<uint8_t>>* blobs);
std::vector<uint8_t> SerializeState(Family family, const std::map<std::string, std::vector<uint8_t>>& blobs);

}  // namespace board::tpm
