// Timers that derive from the board clock: the 8254 counter 2 with port 0x61
// (gate bit 0, speaker bit 1, refresh toggle bit 4, counter 2 output bit 5)
// and the HPET main counter, whose window the chipset's HPTC register
// (RCBA + 0x3404) places: bits 1:0 select 0xFED00000 + n x 4 KiB, bit 7
// enables the decode (off after a reset).
#pragma once

#include <cstdint>

#include "board/bus.h"
#include "board/clock.h"

namespace board {

constexpr uint64_t kPitHz = 1193182;
constexpr uint64_t kHpetHz = 14318180;
constexpr uint64_t kHpetBase = 0xFED00000;
constexpr uint64_t kHpetSize = 0x400;
constexpr uint16_t kRcbaHptc = 0x3404;
constexpr uint8_t kHptcEnable = 0x80, kHptcSelect = 0x03;
constexpr uint64_t kRefreshToggleNs = 15085;  // port 0x61 bit 4 half period

class Pit8254 {
 public:
  explicit Pit8254(const BusContext* ctx);
  Target* counters() { return &counters_; }  // ports 0x40-0x43
  Target* port61() { return &port61_; }      // port 0x61
  bool out2() const;
  uint16_t count2() const;  // current count of counter 2
  RegisterLog& log() { return log_; }
  void ResetVolatile();

 private:
  class Counters : public Target {
   public:
    explicit Counters(Pit8254* pit) : pit_(pit) {}
    uint64_t Read(uint64_t offset, unsigned width) override;
    void Write(uint64_t offset, unsigned width, uint64_t value) override;
    Pit8254* pit_;
  };
  class Port61 : public Target {
   public:
    explicit Port61(Pit8254* pit) : pit_(pit) {}
    uint64_t Read(uint64_t offset, unsigned width) override;
    void Write(uint64_t offset, unsigned width, uint64_t value) override;
    Pit8254* pit_;
  };
  uint64_t now() const { return ctx_->now(); }
  uint64_t ElapsedTicks() const;
  void SetGate(bool gate);
  void LoadCount();

  const BusContext* ctx_;
  Counters counters_{this};
  Port61 port61_{this};
  // Counter 2.
  uint8_t control_ = 0;  // last control word for counter 2 (bits 5:0)
  uint16_t reload_ = 0;
  bool counting_ = false;
  bool null_count_ = true;
  bool write_low_next_ = true;
  bool read_low_next_ = true;
  uint8_t pending_low_ = 0;
  bool latched_ = false;
  uint16_t latch_value_ = 0;
  bool status_latched_ = false;
  uint8_t status_ = 0;
  uint64_t ticks_before_gate_ = 0;  // ticks counted before the last gate-on
  uint64_t gate_on_ns_ = 0;
  bool gate_ = false;
  uint8_t port61_bits_ = 0;  // bits 3:0 as written
  uint8_t other_counters_[2] = {0, 0};
  RegisterLog log_;
};

class Hpet : public RegisterBlock {
 public:
  static constexpr uint16_t kCapabilities = 0x000, kConfig = 0x010, kInterruptStatus = 0x020;
  static constexpr uint16_t kMainCounter = 0x0F0;
  explicit Hpet(const BusContext* ctx);
  uint64_t MainCounter() const;
  // The capability word's timer field (bits 12:8, the highest timer number).
  void set_timer_field(uint8_t field);
  void ResetVolatile() override;

 protected:
  uint64_t OnRead(uint64_t offset, unsigned width, uint64_t stored) override;
  void OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) override;

 private:
  uint64_t counter_at_enable_ = 0;
  uint64_t enabled_at_ns_ = 0;
  bool enabled_ = false;
};

}  // namespace board
