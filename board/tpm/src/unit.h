// The TPM's command engine behind either register front end: a started
// command runs on the virtual clock and is handed to libtpms when its delay
// has passed; CANCEL, abort and power cycles end it early.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "board/clock.h"
#include "board/tpm/tpm.h"
#include "engine.h"

namespace board::tpm {

class CommandUnit {
 public:
  using Done = std::function<void()>;

  CommandUnit(Engine& engine, VirtualClock& clock, const TpmConfig& config, TpmCounters& counters, Fault& fault);
  ~CommandUnit();
  CommandUnit(const CommandUnit&) = delete;
  CommandUnit& operator=(const CommandUnit&) = delete;

  // Starts `command`; `done` runs (from the clock) once the response is in
  // response(). A unit runs one command at a time: a Start while running
  // is refused (returns false).
  bool Start(std::vector<uint8_t> command, Done done);
  bool running() const { return running_; }
  // Ends the running command now with TPM_RC_CANCELED (the command never
  // reaches libtpms); `done` runs. False when nothing runs.
  bool Cancel();
  // Drops the running command without a response; `done` does not run.
  void Abort();
  const std::vector<uint8_t>& response() const { return response_; }
  void ClearResponse() { response_.clear(); }

  // Whether a fault of `kind` is set (faults that are not per command).
  bool FaultIs(FaultKind kind) const { return fault_.kind == kind; }

 private:
  void Complete();
  bool TakeCommandFault(FaultKind kind);

  Engine& engine_;
  VirtualClock& clock_;
  const TpmConfig& config_;
  TpmCounters& counters_;
  Fault& fault_;
  bool running_ = false;
  bool response_fault_ = false;
  VirtualClock::EventId event_ = 0;
  std::vector<uint8_t> command_;
  std::vector<uint8_t> response_;
  Done done_;
};

}  // namespace board::tpm
