// 16550 UART (the legacy one at 0x3F8; PCI ones behind their I/O BAR): the
// transmitter is always ready (THRE and TEMT set), DLAB switches registers
// 0/1 to the divisor latch, transmitted bytes are captured and split into
// lines (and handed to an attached line partner), injected bytes are
// received; in loopback (MCR bit 4) transmitted bytes come back as received.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "board/bus.h"

namespace board {

class Uart16550 : public Target {
 public:
  static constexpr uint16_t kBasePort = 0x3F8;
  static constexpr uint8_t kLsrDataReady = 0x01;
  static constexpr uint8_t kLsrThre = 0x20;
  static constexpr uint8_t kLsrTemt = 0x40;

  explicit Uart16550(const BusContext* ctx);
  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint64_t value) override;

  // Everything transmitted, raw.
  const std::string& transmitted() const { return tx_; }
  // Complete lines (split at '\n', '\r' removed) and the unfinished tail.
  const std::vector<std::string>& lines() const { return lines_; }
  const std::string& partial_line() const { return partial_; }
  void ClearCapture();
  void InjectInput(const std::string& bytes);
  uint16_t divisor() const { return static_cast<uint16_t>(dll_ | (dlm_ << 8)); }
  uint8_t lcr() const { return lcr_; }
  RegisterLog& log() { return log_; }
  void ResetVolatile();
  // Where the log places register 0 (the port base).
  void set_log_base(uint64_t base) { log_base_ = base; }
  // Called with every byte sent on the line (not in loopback).
  void set_line_partner(std::function<void(uint8_t)> partner) { partner_ = std::move(partner); }
  // Line rate in baud for an input clock, from the divisor latch (0: none).
  uint32_t rate(uint32_t clock_hz) const { return divisor() == 0 ? 0 : clock_hz / 16 / divisor(); }
  // Upper bound on the captured text (oldest lines dropped first).
  void set_capture_limit(size_t bytes) { capture_limit_ = bytes; }

 private:
  const BusContext* ctx_;
  std::string tx_;
  std::vector<std::string> lines_;
  std::string partial_;
  std::deque<uint8_t> rx_;
  uint8_t ier_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0, fcr_ = 0, dll_ = 1, dlm_ = 0;
  size_t capture_limit_ = 16u << 20;
  uint64_t log_base_ = kBasePort;
  std::function<void(uint8_t)> partner_;
  RegisterLog log_;
};

}  // namespace board
