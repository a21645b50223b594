/*
 * Attaches a libtpms-backed TPM to a board and keeps it in step with the board's resets. The
 * AttachedTpm constructor checks the configuration, claims the engine, places a command unit and a
 * FIFO or CRB front end on it, starts it from a saved state or runs a preset, and maps the
 * registers last. Firmware works through the mapped front end, while HostCommand goes straight to
 * the engine and refuses to run beside a firmware command. Resets arrive through a Link shared
 * with the board's observer, which outlives the attachment.
 */
#include "board/tpm/tpm.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "board/board.h"
#include "board/tpm/wire.h"
#include "engine.h"
#include "front_end.h"
#include "presets.h"
#include "unit.h"

namespace board::tpm {

const char* FamilyName(Family family) {
  switch (family) {
    case Family::kNone:
      return "no TPM";
    case Family::kTpm12:
      return "TPM 1.2";
    case Family::kTpm20:
      return "TPM 2.0";
  }
  return "?";
}

const char* InterfaceName(Interface interface) { return interface == Interface::kCrb ? "CRB" : "FIFO"; }

const char* PresetName(Preset preset) {
  switch (preset) {
    case Preset::kFactory:
      return "factory";
    case Preset::kTpm12EnabledActivated:
      return "1.2 enabled and activated";
    case Preset::kTpm12Deactivated:
      return "1.2 deactivated";
    case Preset::kTpm12Owned:
      return "1.2 owned";
    case Preset::kTpm12PresenceLifetimeLocked:
      return "1.2 presence lifetime-locked";
    case Preset::kTpm20Fresh:
      return "2.0 fresh";
    case Preset::kTpm20OwnerAuth:
      return "2.0 owner authorization set";
    case Preset::kTpm20LockoutAuth:
      return "2.0 lockout authorization set";
  }
  return "?";
}

// ---------------------------------------------------------------- attachment

// What the board keeps of the TPM for its whole life: the reset observer
// points here and forwards to the attachment while there is one.
struct AttachedTpm::Link {
  // Null while no TPM is attached; the observer then ignores the reset.
  AttachedTpm* owner = nullptr;
};

namespace {

std::mutex g_links_mutex;
// Entries are weak: the board's observer and the attachment own the Link. An entry expires once
// both are gone, and the constructor removes it, so a new board at a reused address does not find
// the old one's Link. Access needs g_links_mutex.
std::map<const Board*, std::weak_ptr<AttachedTpm::Link>>& Links() {
  static std::map<const Board*, std::weak_ptr<AttachedTpm::Link>> links;
  return links;
}

}  // namespace

AttachedTpm::AttachedTpm(Board& board, TpmConfig config) : board_(board), config_(std::move(config)) {
  if (config_.family == Family::kTpm12 && config_.interface == Interface::kCrb) {
    throw std::invalid_argument("the CRB interface belongs to TPM 2.0; a TPM 1.2 speaks FIFO only");
  }
  Family state_family = Family::kNone;
  Engine::Blobs state_blobs;
  // The state is parsed and matched to the family before the engine is claimed, so a bad one fails
  // with nothing to undo.
  if (!config_.state.empty()) {
    if (!ParseState(config_.state, &state_family, &state_blobs)) {
      throw std::invalid_argument("the TPM state is damaged or not a TPM state");
    }
    if (state_family != config_.family) {
      throw std::invalid_argument(std::string("the TPM state belongs to a ") + FamilyName(state_family) +
                                  ", not a " + FamilyName(config_.family));
    }
  }
  {
    std::lock_guard<std::mutex> lock(g_links_mutex);
    auto& links = Links();
    std::erase_if(links, [](const auto& entry) { return entry.second.expired(); });
    auto it = links.find(&board_);
    if (it != links.end()) link_ = it->second.lock();
    // A Link without an owner is left from an earlier attachment to this board. It is reused, so
    // the board does not collect a second observer.
    if (link_ && link_->owner != nullptr) throw std::logic_error("the board already has a TPM attached");
  }
  if (config_.family == Family::kNone) return;  // nothing claims the TPM range

  engine_ = Engine::Claim(config_.family, config_.interface == Interface::kCrb);
  // The blobs must be in place before PowerOn, since the TPM loads its non-volatile state while
  // starting.
  engine_->blobs() = std::move(state_blobs);
  unit_ = std::make_unique<CommandUnit>(*engine_, board_.clock(), config_, counters_, config_.fault);
  if (config_.interface == Interface::kCrb) {
    front_ = std::make_unique<CrbFrontEnd>(&board_.bus_context(), *unit_);
  } else {
    front_ = std::make_unique<FifoFrontEnd>(&board_.bus_context(), *unit_, config_.family, config_.burst_count);
  }
  front_->log().set_capacity(board_.config().log_capacity);
  const uint32_t powered = engine_->PowerOn();
  if (powered != 0) throw std::runtime_error("libtpms did not start the TPM (result " + std::to_string(powered) + ")");
  // A saved state takes the place of the preset; config_.preset is then not used.
  if (config_.state.empty()) {
    const Fault fault = config_.fault;
    config_.fault = {};  // the preset's commands meet a healthy TPM
    RunPreset(
        config_.family, config_.preset, config_, [this](std::span<const uint8_t> c) { return HostCommand(c); },
        [this] { PowerCycle(); });
    config_.fault = fault;
    // The preset's own commands and power cycle do not show in the counters.
    counters_ = {};
  }

  {
    std::lock_guard<std::mutex> lock(g_links_mutex);
    if (!link_) {
      auto link = std::make_shared<Link>();
      // The observer captures the shared Link and not this, so it may stay registered after the
      // attachment is destroyed.
      board_.AddResetObserver([link](ResetKind kind) {
        if (link->owner != nullptr) link->owner->OnReset(kind);
      });
      Links()[&board_] = link;
      link_ = std::move(link);
    }
    // Set only after the start and the preset have succeeded. A constructor that throws there runs
    // no destructor to clear the pointer.
    link_->owner = this;
  }
  board_.mmio().Map(kTpmBase, kLocalitySize, front_.get(), "TPM");
}

// Unmapping and clearing the owner come first, so neither a bus access nor a reset reaches parts
// being torn down. The engine goes last because the command unit was built on it.
AttachedTpm::~AttachedTpm() {
  if (front_) board_.mmio().Unmap(kTpmBase);
  if (link_) link_->owner = nullptr;
  unit_.reset();
  front_.reset();
  engine_.reset();
}

void AttachedTpm::OnReset(ResetKind kind) {
  // A warm reset is INIT only: the TPM does not see it.
  if (kind == ResetKind::kWarm || kind == ResetKind::kNone) return;
  PowerCycle();
}

// Returns the registers to their power-on state, then restarts the engine. The kept blobs are not
// touched here. Without an engine (family none) it does nothing.
void AttachedTpm::PowerCycle() {
  if (!engine_) return;
  front_->PowerOn();
  engine_->PowerOff();
  engine_->PowerOn();
  ++counters_.power_cycles;
}

bool AttachedTpm::command_in_flight() const { return unit_ && unit_->running(); }

// Bypasses the registers and the locality rules and returns the answer directly. A refused call
// throws before counting; an accepted one counts both as a host command and in the total.
std::vector<uint8_t> AttachedTpm::HostCommand(std::span<const uint8_t> command) {
  if (!engine_) throw std::logic_error("no TPM is attached (family none)");
  if (command_in_flight()) {
    throw std::logic_error("the TPM is running a firmware command; the host side channel waits until it is done");
  }
  ++counters_.host_commands;
  ++counters_.commands;
  return engine_->Process(command);
}

std::vector<uint8_t> AttachedTpm::ReadPcr(uint32_t index, uint16_t alg) {
  std::vector<uint8_t> response;
  std::vector<uint8_t> digest;
  if (config_.family == Family::kTpm12) {
    if (alg != wire::kAlgSha1) throw std::invalid_argument("a TPM 1.2 has SHA-1 PCRs only");
    response = HostCommand(wire::Writer(wire::kTagRquCommand, wire::kOrdPcrRead).U32(index).Finish());
    Expect(response, "TPM_PCRRead");
    wire::Reader r(response, wire::kHeaderSize);
    auto d = r.Bytes(20);
    if (!r.ok()) throw std::runtime_error("TPM_PCRRead: short response");
    digest.assign(d.begin(), d.end());
    return digest;
  }
  // The selection below has 3 bytes, one bit per PCR, so 0 to 23 are the indexes it can express.
  // The 1.2 path leaves the range check to the TPM.
  if (index >= 24) throw std::invalid_argument("PCR index out of range");
  wire::Writer w(wire::kStNoSessions, wire::kCcPcrRead);
  w.U32(1).U16(alg).U8(3);
  // PCR 17, for example, gives the mask 0x20000 and the selection bytes 00 00 02.
  const uint32_t mask = 1u << index;
  w.U8(static_cast<uint8_t>(mask)).U8(static_cast<uint8_t>(mask >> 8)).U8(static_cast<uint8_t>(mask >> 16));
  response = HostCommand(w.Finish());
  Expect(response, "TPM2_PCR_Read");
  wire::Reader r(response, wire::kHeaderSize);
  r.U32();                             // update counter
  const uint32_t selections = r.U32();  // TPML_PCR_SELECTION
  // Skips the selection echoed by the TPM: an algorithm, a size byte and that many bitmap bytes
  // each. The r.ok() test ends the loop early when the count promises more than the response
  // holds.
  for (uint32_t i = 0; i < selections && r.ok(); ++i) {
    r.U16();
    r.Bytes(r.U8());
  }
  const uint32_t digests = r.U32();
  auto d = r.Sized16();
  // For a bank or PCR it does not have, the TPM still answers success but with an empty digest
  // list, so the count has to be checked.
  if (!r.ok() || digests != 1) throw std::runtime_error("TPM2_PCR_Read: the bank holds no such PCR");
  digest.assign(d.begin(), d.end());
  return digest;
}

void AttachedTpm::InjectFault(Fault fault) { config_.fault = fault; }

RegisterLog& AttachedTpm::log() {
  if (!front_) throw std::logic_error("no TPM is attached (family none)");
  return front_->log();
}

const std::map<std::string, std::vector<uint8_t>>& AttachedTpm::blobs() const {
  // Static, so the returned reference stays valid when there is no engine.
  static const std::map<std::string, std::vector<uint8_t>> none;
  return engine_ ? engine_->blobs() : none;
}

std::vector<uint8_t> AttachedTpm::SaveState() const {
  if (!engine_) throw std::logic_error("no TPM is attached (family none)");
  return SerializeState(config_.family, engine_->blobs());
}

void AttachedTpm::LoadState(std::span<const uint8_t> state) {
  if (!engine_) throw std::logic_error("no TPM is attached (family none)");
  Family family = Family::kNone;
  Engine::Blobs blobs;
  if (!ParseState(state, &family, &blobs)) throw std::invalid_argument("the TPM state is damaged or not a TPM state");
  if (family != config_.family) {
    throw std::invalid_argument(std::string("the TPM state belongs to a ") + FamilyName(family) + ", not a " +
                                FamilyName(config_.family));
  }
  // The present blobs are set aside so that a state libtpms rejects can be rolled back: they
  // return to the engine, which is started again before the throw. Volatile TPM state is lost
  // either way, but only an accepted state counts as a power cycle.
  Engine::Blobs kept = std::move(engine_->blobs());
  engine_->blobs() = std::move(blobs);
  front_->PowerOn();
  if (engine_->PowerOn() != 0) {
    engine_->blobs() = std::move(kept);
    engine_->PowerOn();
    throw std::invalid_argument("libtpms does not accept the TPM state; the TPM keeps its own");
  }
  ++counters_.power_cycles;
}

void AttachedTpm::SaveStateFile(const std::string& path) const {
  const std::vector<uint8_t> bytes = SaveState();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write the TPM state to " + path);
}

void AttachedTpm::LoadStateFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the TPM state from " + path);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LoadState(bytes);
}

std::unique_ptr<AttachedTpm> AttachTpm(Board& board, TpmConfig config) {
  return std::make_unique<AttachedTpm>(board, std::move(config));
}

}  // namespace board::tpm
