/*
 * Runs one TPM command at a time on the virtual clock. Start keeps the bytes and schedules an
 * event, Complete hands them to the engine when it fires, and Cancel or Abort ends the run
 * earlier. Complete and Cancel leave a response and then call the callback, while Abort, which the
 * destructor also uses, leaves neither.
 */
#include "unit.h"

#include <utility>

#include "board/tpm/wire.h"

namespace board::tpm {

CommandUnit::CommandUnit(Engine& engine, VirtualClock& clock, const TpmConfig& config, TpmCounters& counters,
                         Fault& fault)
    : engine_(engine), clock_(clock), config_(config), counters_(counters), fault_(fault) {}

CommandUnit::~CommandUnit() { Abort(); }

// A matching fault first uses up its skip count, then hits every later command: with skip 1 the
// first is spared and the second is hit.
bool CommandUnit::TakeCommandFault(FaultKind kind) {
  if (fault_.kind != kind) return false;
  if (fault_.skip > 0) {
    --fault_.skip;
    return false;
  }
  return true;
}

bool CommandUnit::Start(std::vector<uint8_t> command, Done done) {
  if (running_) return false;
  command_ = std::move(command);
  response_.clear();
  done_ = std::move(done);
  running_ = true;
  const bool hangs = TakeCommandFault(FaultKind::kNeverCompletes);
  // fault_ holds a single kind, so at most one of these calls lowers skip for a command.
  response_fault_ = TakeCommandFault(FaultKind::kResponseTag) || TakeCommandFault(FaultKind::kResponseLength);
  if (hangs) return true;  // stays running until cancelled, aborted or reset
  const uint32_t ordinal = wire::GetU32(command_, 6);
  const auto it = config_.delay_ns.find(ordinal);
  const uint64_t delay = it != config_.delay_ns.end() ? it->second : config_.default_delay_ns;
  event_ = clock_.ScheduleIn(delay, [this] {
    // The event has fired, so its id is dropped before anything could try to cancel it.
    event_ = 0;
    Complete();
  });
  return true;
}

void CommandUnit::Complete() {
  response_ = engine_.Process(command_);
  ++counters_.commands;
  if (response_fault_) {
    if (fault_.kind == FaultKind::kResponseTag) wire::PutU16(response_, 0, static_cast<uint16_t>(fault_.value));
    if (fault_.kind == FaultKind::kResponseLength) wire::PutU32(response_, 2, fault_.value);
  }
  running_ = false;
  command_.clear();
  if (done_) done_();
}

bool CommandUnit::Cancel() {
  if (!running_) return false;
  if (event_ != 0) clock_.Cancel(event_);
  event_ = 0;
  ++counters_.cancelled;
  const uint16_t tag = engine_.family() == Family::kTpm12 ? wire::kTagRspCommand : wire::kStNoSessions;
  response_ = wire::HeaderOnly(tag, wire::kRcCanceled);
  running_ = false;
  command_.clear();
  if (done_) done_();
  return true;
}

void CommandUnit::Abort() {
  if (!running_) return;
  if (event_ != 0) clock_.Cancel(event_);
  event_ = 0;
  ++counters_.aborted;
  running_ = false;
  command_.clear();
  response_.clear();
}

}  // namespace board::tpm
