// The processors of the SMM core: while an SMI is handled the monarch (the
// processor that took it) runs the handlers on the calling host thread, and
// every other processor a procedure was started on runs it as that
// processor on a host thread of its own. One processor runs at a time; the
// running one hands over at its pause, stall and poll points (the board's
// processor switch) and when it finishes, to the next processor in index
// order that has work, so a run is the same every time.
//
// A procedure that has not finished when the SMI's handlers are done gets
// turns until it finishes or until a number of rounds passes with no state
// change: it is then parked (held in SMM) and goes on in the next SMI.
// Everything a procedure throws (a reset, a fault, a hang report) is taken
// over by the monarch at its next hand-over; a processor being torn down
// unwinds from where it waits.
#pragma once

#include <PiSmm.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"

namespace cores {

class SmmProcessors : public board::ProcessorSwitch {
 public:
  SmmProcessors(board::Board& board, UINTN count);
  ~SmmProcessors() override;
  SmmProcessors(const SmmProcessors&) = delete;
  SmmProcessors& operator=(const SmmProcessors&) = delete;

  UINTN Count() const { return slots_.size(); }
  // The processor whose code runs now.
  UINTN Executing() const { return running_; }
  UINTN Monarch() const { return monarch_; }
  bool InSmi() const { return inSmi_; }

  // A processor that did not enter SMM cannot be started.
  void SetPresent(UINTN cpu, bool present);
  bool Present(UINTN cpu) const { return cpu < slots_.size() && slots_[cpu]->present; }
  // It still runs (or is parked in) a procedure.
  bool Busy(UINTN cpu) const { return cpu < slots_.size() && slots_[cpu]->busy; }
  UINTN Parked() const;

  // SMI entry and exit (on the calling thread, which is the monarch's).
  void BeginSmi(UINTN monarch);
  // Lets the other processors run until they finish or park.
  void EndSmi();
  // An SMI unwinding (reset, stop): the other processors stay where they are.
  void AbandonSmi();

  // The start-this-processor service: the procedure starts at once and runs
  // until it finishes or reaches a hand-over point; the caller goes on then.
  EFI_STATUS Startup(EFI_AP_PROCEDURE procedure, UINTN cpu, void* argument);

  void HandOver(board::HandOverPoint point) override;

  // Rounds with no state change after which a waiting procedure parks.
  static constexpr unsigned kParkRounds = 64;

 private:
  struct Slot {
    UINTN cpu = 0;
    std::binary_semaphore go{0};
    std::thread thread;
    EFI_AP_PROCEDURE procedure = nullptr;
    void* argument = nullptr;
    bool busy = false;
    bool present = true;
    bool quit = false;
  };
  struct Unwind {};  // thrown on a processor being torn down

  void ApMain(Slot* slot);
  UINTN NextAfter(UINTN cpu) const;
  // Hands the run to `next` and waits until it comes back to `self`.
  void SwitchTo(UINTN self, UINTN next);
  void Release(UINTN cpu);
  void Resumed(UINTN self);
  uint64_t Progress() const { return board_.state_epoch() + finished_; }

  board::Board& board_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::binary_semaphore main_{0};
  UINTN monarch_ = 0;
  UINTN running_ = 0;
  bool inSmi_ = false;
  uint64_t finished_ = 0;
  std::exception_ptr error_;
  UINTN errorCpu_ = 0;
};

}  // namespace cores
