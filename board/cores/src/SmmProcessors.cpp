#include "cores/SmmProcessors.h"

#include <utility>

namespace cores {

SmmProcessors::SmmProcessors(board::Board& board, UINTN count) : board_(board) {
  for (UINTN i = 0; i < count; ++i) {
    slots_.push_back(std::make_unique<Slot>());
    slots_.back()->cpu = i;
  }
}

SmmProcessors::~SmmProcessors() {
  if (board_.processor_switch() == this) board_.SetProcessorSwitch(nullptr);
  inSmi_ = false;
  // Every processor thread ends: one waiting for work leaves, one held in a
  // procedure unwinds from where it waits, one at a time.
  for (auto& slot : slots_) {
    if (!slot->thread.joinable()) continue;
    slot->quit = true;
    if (slot->busy) {
      running_ = slot->cpu;
      slot->go.release();
      main_.acquire();
    } else {
      slot->go.release();
    }
    slot->thread.join();
  }
  board_.set_current_cpu(0);
}

void SmmProcessors::SetPresent(UINTN cpu, bool present) {
  if (cpu < slots_.size()) slots_[cpu]->present = present;
}

UINTN SmmProcessors::Parked() const {
  UINTN n = 0;
  for (const auto& slot : slots_) n += slot->busy ? 1 : 0;
  return n;
}

void SmmProcessors::BeginSmi(UINTN monarch) {
  monarch_ = monarch < slots_.size() ? monarch : 0;
  running_ = monarch_;
  inSmi_ = true;
  error_ = nullptr;
  board_.set_current_cpu(monarch_);
  board_.SetProcessorSwitch(this);
}

void SmmProcessors::EndSmi() {
  // The handlers are done: the others run until they finish, or park when
  // rounds pass with no state change (they wait for a later SMI).
  unsigned idle = 0;
  uint64_t mark = Progress();
  for (;;) {
    const UINTN next = NextAfter(monarch_);
    if (next == monarch_) break;
    SwitchTo(monarch_, next);
    if (Progress() != mark) {
      mark = Progress();
      idle = 0;
    } else if (++idle >= kParkRounds) {
      break;
    }
  }
  AbandonSmi();
}

void SmmProcessors::AbandonSmi() {
  inSmi_ = false;
  error_ = nullptr;
  running_ = monarch_;
  if (board_.processor_switch() == this) board_.SetProcessorSwitch(nullptr);
  board_.set_current_cpu(0);
}

EFI_STATUS SmmProcessors::Startup(EFI_AP_PROCEDURE procedure, UINTN cpu, void* argument) {
  if (!inSmi_) return EFI_NOT_READY;  // outside an SMI no other processor is in SMM
  if (procedure == nullptr || cpu >= slots_.size() || cpu == monarch_) return EFI_INVALID_PARAMETER;
  if (running_ != monarch_) return EFI_INVALID_PARAMETER;  // only the monarch starts processors
  Slot& slot = *slots_[cpu];
  if (!slot.present || slot.busy) return EFI_INVALID_PARAMETER;
  slot.procedure = procedure;
  slot.argument = argument;
  slot.busy = true;
  if (!slot.thread.joinable()) slot.thread = std::thread(&SmmProcessors::ApMain, this, &slot);
  board_.NoteStateChange();
  SwitchTo(monarch_, cpu);
  return EFI_SUCCESS;
}

void SmmProcessors::HandOver(board::HandOverPoint) {
  if (!inSmi_) return;
  const UINTN self = running_;
  const UINTN next = NextAfter(self);
  if (next != self) SwitchTo(self, next);
}

UINTN SmmProcessors::NextAfter(UINTN cpu) const {
  const UINTN n = slots_.size();
  for (UINTN k = 1; k <= n; ++k) {
    const UINTN c = (cpu + k) % n;
    if (c == monarch_) {
      if (inSmi_) return c;
    } else if (slots_[c]->busy) {
      return c;
    }
  }
  return cpu;
}

void SmmProcessors::Release(UINTN cpu) {
  running_ = cpu;
  board_.set_current_cpu(cpu);
  if (cpu == monarch_) {
    main_.release();
  } else {
    slots_[cpu]->go.release();
  }
}

void SmmProcessors::SwitchTo(UINTN self, UINTN next) {
  Release(next);
  if (self == monarch_) {
    main_.acquire();
  } else {
    slots_[self]->go.acquire();
  }
  Resumed(self);
}

void SmmProcessors::Resumed(UINTN self) {
  if (self != monarch_) {
    if (slots_[self]->quit) throw Unwind{};
    return;
  }
  if (error_) {
    std::exception_ptr error = std::exchange(error_, nullptr);
    std::rethrow_exception(error);
  }
}

void SmmProcessors::ApMain(Slot* slot) {
  for (;;) {
    slot->go.acquire();
    if (!slot->busy) {
      if (slot->quit) return;
      continue;
    }
    try {
      slot->procedure(slot->argument);
    } catch (const Unwind&) {
      // torn down where it waited
    } catch (...) {
      // The monarch takes it over (a reset, a fault, a hang report).
      if (!error_ && !slot->quit) {
        error_ = std::current_exception();
        errorCpu_ = slot->cpu;
      }
    }
    slot->busy = false;
    ++finished_;
    if (slot->quit) {
      main_.release();
      return;
    }
    board_.NoteStateChange();
    Release(error_ ? monarch_ : NextAfter(slot->cpu));
  }
}

}  // namespace cores
