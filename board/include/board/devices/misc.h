// Small port devices: POST codes at 0x80, the APM control/status ports
// 0xB2/0xB3 and the reset control port 0xCF9.
#pragma once

#include <cstdint>
#include <vector>

#include "board/bus.h"

namespace board {

class Board;

class PostCodePort : public Target {
 public:
  static constexpr uint16_t kPort = 0x80;
  explicit PostCodePort(const BusContext* ctx) : ctx_(ctx), log_(65536) {}
  uint64_t Read(uint64_t, unsigned width) override;
  void Write(uint64_t, unsigned width, uint64_t value) override;
  uint8_t last() const { return last_; }
  // Codes written, in order (bytes of wider writes, low byte first).
  std::vector<uint8_t> codes() const;
  RegisterLog& log() { return log_; }

 private:
  const BusContext* ctx_;
  uint8_t last_ = 0;
  RegisterLog log_;
};

// 0xB2 (offset 0): a write raises a software SMI. 0xB3 (offset 1): status.
class ApmPorts : public RegisterBlock {
 public:
  static constexpr uint16_t kControlPort = 0xB2;
  static constexpr uint16_t kStatusPort = 0xB3;
  explicit ApmPorts(Board& board);

 protected:
  void OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) override;

 private:
  Board& board_;
};

// 0xCF9: bit 1 SYS_RST (hard), bit 2 RST_CPU (start the reset), bit 3
// FULL_RST. A write with bit 2 set resets: 0x0E full, 0x06 cold, 0x04 warm;
// with the LPC global-reset bit armed, a global reset. 0x02 alone only
// prepares the kind.
class ResetControlPort : public RegisterBlock {
 public:
  static constexpr uint16_t kPort = 0xCF9;
  explicit ResetControlPort(Board& board);

 protected:
  void OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) override;

 private:
  Board& board_;
};

}  // namespace board
