/*
 * Models counter 2 of an 8254 with its gate and output on port 0x61, and an HPET main counter.
 * Nothing ticks in the background: each device keeps a start time and a base value, and works out
 * the count from the bus clock when it is accessed. Port 0x61 opens and closes the gate, while the
 * counter ports set the mode and reload value and read the count back. The HPET switches between a
 * stored counter while stopped and a computed one while enabled.
 */
#include "board/devices/timers.h"

namespace board {

// ---------------------------------------------------------------- 8254

Pit8254::Pit8254(const BusContext* ctx) : ctx_(ctx), log_(4096) {}

void Pit8254::ResetVolatile() {
  control_ = 0;
  reload_ = 0;
  counting_ = false;
  null_count_ = true;
  write_low_next_ = read_low_next_ = true;
  pending_low_ = 0;
  latched_ = status_latched_ = false;
  latch_value_ = 0;
  status_ = 0;
  ticks_before_gate_ = 0;
  gate_on_ns_ = 0;
  gate_ = false;
  port61_bits_ = 0;
  other_counters_[0] = other_counters_[1] = 0;
}

// Adds the ticks banked from earlier gate-open spans to those of the span still open. With the
// gate closed the sum stands still, which freezes the count.
uint64_t Pit8254::ElapsedTicks() const {
  if (!counting_) return 0;
  uint64_t ticks = ticks_before_gate_;
  if (gate_) ticks += NsToTicks(now() - gate_on_ns_, kPitHz);
  return ticks;
}

void Pit8254::SetGate(bool gate) {
  // Writing the same gate level again must not disturb the open span, since port 0x61 is also
  // written for its other bits.
  if (gate == gate_) return;
  if (gate_) {
    ticks_before_gate_ += NsToTicks(now() - gate_on_ns_, kPitHz);
  } else {
    gate_on_ns_ = now();
  }
  gate_ = gate;
}

// Called once the full reload value is in place. Ticks restart from zero even with the gate
// closed; SetGate then sets the start time when it opens.
void Pit8254::LoadCount() {
  counting_ = true;
  null_count_ = false;
  ticks_before_gate_ = 0;
  gate_on_ns_ = now();
}

uint16_t Pit8254::count2() const {
  // A reload of 0 stands for 65536, the longest count, and also keeps the modulo below from
  // dividing by zero.
  const uint64_t n = reload_ == 0 ? 0x10000 : reload_;
  if (!counting_) return reload_;
  const uint64_t elapsed = ElapsedTicks();
  const unsigned mode = (control_ >> 1) & 7;
  switch (mode) {
    case 2:
    case 6:
      // Runs from n down to 1 and starts over: reload 4 reads 4, 3, 2, 1, 4.
      return static_cast<uint16_t>(n - (elapsed % n));
    case 3:
    case 7:
      // Square wave mode steps by two and passes through the range twice per period: reload 10
      // reads 10, 8, 6, 4, 2, then 10 again.
      return static_cast<uint16_t>((n - ((2 * elapsed) % n)) & 0xFFFE);
    default:
      // The other modes do not reload but wrap through zero: reload 3 reads 0xFFFF after four
      // ticks.
      return static_cast<uint16_t>((n - (elapsed % 0x10000)) & 0xFFFF);
  }
}

bool Pit8254::out2() const {
  const unsigned mode = (control_ >> 1) & 7;
  const uint64_t n = reload_ == 0 ? 0x10000 : reload_;
  const uint64_t elapsed = ElapsedTicks();
  switch (mode) {
    case 0:
    case 1:
      // The output rises after n ticks and stays high until a new load, control word or reset.
      return counting_ && elapsed >= n;
    case 2:
    case 6:
      // Low during the last tick of each period, when the count reads 1.
      return !counting_ || (elapsed % n) != n - 1;
    case 3:
    case 7:
      // An odd count gives the extra tick to the high half: reload 5 is high for 3 ticks and low
      // for 2.
      return !counting_ || (elapsed % n) < (n + 1) / 2;
    default:
      return true;
  }
}

uint64_t Pit8254::Counters::Read(uint64_t offset, unsigned width) {
  uint64_t value = 0;
  // A wide access is split into single ports, low byte first, and each byte has the side effects
  // of its own port read.
  for (unsigned i = 0; i < width; ++i) {
    const uint64_t port = offset + i;
    uint8_t byte = 0xFF;
    if (port < 2) {
      byte = pit_->other_counters_[port];
    } else if (port == 2) {
      // When both status and count are latched, the status comes out first and the count latch
      // stays for the next reads.
      if (pit_->status_latched_) {
        pit_->status_latched_ = false;
        byte = pit_->status_;
      } else {
        const uint16_t count = pit_->latched_ ? pit_->latch_value_ : pit_->count2();
        const unsigned rw = (pit_->control_ >> 4) & 3;
        if (rw == 1) {
          byte = static_cast<uint8_t>(count);
          pit_->latched_ = false;
        } else if (rw == 2) {
          byte = static_cast<uint8_t>(count >> 8);
          pit_->latched_ = false;
        } else {
          byte = pit_->read_low_next_ ? static_cast<uint8_t>(count) : static_cast<uint8_t>(count >> 8);
          // The latch is released after the high byte, so both halves come from the same count.
          // Without a latch, each half is taken from the count at its own read.
          if (!pit_->read_low_next_) pit_->latched_ = false;
          pit_->read_low_next_ = !pit_->read_low_next_;
        }
      }
    }
    value |= static_cast<uint64_t>(byte) << (8 * i);
  }
  return value;
}

void Pit8254::Counters::Write(uint64_t offset, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width; ++i) {
    const uint64_t port = offset + i;
    const uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
    pit_->log_.Add(LogEntry{pit_->now(), Space::kIo, 0x40 + port, 1, byte, false});
    if (port < 2) {
      // Counters 0 and 1 just hold the last byte written; no time is modelled for them.
      pit_->other_counters_[port] = byte;
    } else if (port == 2) {
      const unsigned rw = (pit_->control_ >> 4) & 3;
      if (rw == 1) {
        pit_->reload_ = byte;
        pit_->LoadCount();
      } else if (rw == 2) {
        pit_->reload_ = static_cast<uint16_t>(byte << 8);
        pit_->LoadCount();
      } else if (pit_->write_low_next_) {
        // The low byte waits here, so the running count keeps its old reload until the high byte
        // arrives: 0x34 then 0x12 loads 0x1234.
        pit_->pending_low_ = byte;
        pit_->write_low_next_ = false;
      } else {
        pit_->reload_ = static_cast<uint16_t>(pit_->pending_low_ | (byte << 8));
        pit_->write_low_next_ = true;
        pit_->LoadCount();
      }
    } else if (port == 3) {
      const unsigned select = byte >> 6;
      if (select == 3) {
        // Read-back: bit 3 selects counter 2; bit 5 clear latches the count,
        // bit 4 clear latches the status.
        if ((byte & 0x08) != 0) {
          // A second latch before the first is read is ignored, so the earlier value stands.
          if ((byte & 0x20) == 0 && !pit_->latched_) {
            pit_->latched_ = true;
            pit_->latch_value_ = pit_->count2();
          }
          if ((byte & 0x10) == 0 && !pit_->status_latched_) {
            pit_->status_latched_ = true;
            pit_->status_ = static_cast<uint8_t>((pit_->out2() ? 0x80 : 0) | (pit_->null_count_ ? 0x40 : 0) |
                                                 (pit_->control_ & 0x3F));
          }
        }
      } else if (select == 2) {
        // Zero access bits make this a latch command, not a mode change, so control_ and the
        // running count stay as they are.
        if ((byte & 0x30) == 0) {
          if (!pit_->latched_) {
            pit_->latched_ = true;
            pit_->latch_value_ = pit_->count2();
          }
        } else {
          pit_->control_ = byte & 0x3F;
          // A new mode stops the count until a reload value is written, and both byte sequences
          // start again at the low byte.
          pit_->counting_ = false;
          pit_->null_count_ = true;
          pit_->write_low_next_ = true;
          pit_->read_low_next_ = true;
          pit_->latched_ = false;
        }
      }
    }
  }
}

uint64_t Pit8254::Port61::Read(uint64_t, unsigned) {
  // The refresh bit flips every kRefreshToggleNs, so software can time short delays by watching it
  // change.
  const uint8_t refresh = ((pit_->now() / kRefreshToggleNs) & 1) != 0 ? 0x10 : 0;
  return static_cast<uint64_t>((pit_->port61_bits_ & 0x0F) | refresh | (pit_->out2() ? 0x20 : 0));
}

void Pit8254::Port61::Write(uint64_t, unsigned, uint64_t value) {
  pit_->log_.Add(LogEntry{pit_->now(), Space::kIo, 0x61, 1, value & 0xFF, false});
  pit_->port61_bits_ = static_cast<uint8_t>(value & 0x0F);
  // Bit 0 is the gate of counter 2, whose output reads back in bit 5.
  pit_->SetGate((value & 1) != 0);
}

// ---------------------------------------------------------------- HPET

Hpet::Hpet(const BusContext* ctx) : RegisterBlock("HPET", Space::kMmio, kHpetBase, kHpetSize, ctx) {
  // Period 69841279 fs (14.31818 MHz), vendor 0x8086, legacy route capable,
  // 64-bit counter, 8 timers, revision 1.
  Preset(kCapabilities, 8, (69841279ULL << 32) | 0x8086A701ULL);
  SetReadOnly(kCapabilities, 8);
  SetWritableMask(kConfig, 8, 0x3);
}

uint64_t Hpet::MainCounter() const {
  // While stopped, the stored register holds the count; while running, that register is stale and
  // the value comes from the base and the elapsed time.
  if (!enabled_) return Peek(kMainCounter, 8);
  return counter_at_enable_ + NsToTicks(now() - enabled_at_ns_, kHpetHz);
}

void Hpet::set_timer_field(uint8_t field) {
  const uint64_t caps = Peek(kCapabilities, 8);
  // Bits 8 to 12 hold the number of the last timer, so a field of 7 means eight timers.
  Preset(kCapabilities, 8, (caps & ~0x1F00ULL) | (static_cast<uint64_t>(field & 0x1F) << 8));
}

void Hpet::ResetVolatile() {
  RegisterBlock::ResetVolatile();
  enabled_ = false;
  counter_at_enable_ = 0;
  enabled_at_ns_ = 0;
}

uint64_t Hpet::OnRead(uint64_t offset, unsigned width, uint64_t stored) {
  if (Touches(offset, width, kMainCounter, 8)) return Merge(offset, width, stored, kMainCounter, 8, MainCounter());
  return stored;
}

void Hpet::OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) {
  (void)written;
  (void)old;
  if (Touches(offset, width, kMainCounter, 8) && enabled_) {
    // Writing a running counter makes the written value the new base, and time counts from now.
    counter_at_enable_ = Peek(kMainCounter, 8);
    enabled_at_ns_ = now();
  }
  if (Touches(offset, width, kConfig, 1)) {
    const bool enable = (Peek(kConfig, 1) & 1) != 0;
    if (enable && !enabled_) {
      counter_at_enable_ = Peek(kMainCounter, 8);
      enabled_at_ns_ = now();
    } else if (!enable && enabled_) {
      // Stopping stores the live count, so reads stay fixed and a later enable resumes from it.
      // This must run before enabled_ changes, because MainCounter would otherwise return the
      // stale register.
      Poke(kMainCounter, 8, MainCounter());
    }
    enabled_ = enable;
  }
}

}  // namespace board
