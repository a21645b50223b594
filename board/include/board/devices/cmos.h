// CMOS RAM and real-time clock: standard bank through ports 0x70/0x71 (bit 7
// of the index is the NMI-disable bit and reads back from 0x70), upper bank
// through 0x72/0x73. The clock runs on virtual time from a settable base;
// BCD or binary and 12 or 24-hour modes follow register B.
#pragma once

#include <array>
#include <cstdint>

#include "board/bus.h"

namespace board {

class Board;

struct RtcTime {
  int year = 2026, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  bool operator==(const RtcTime&) const = default;
};

int64_t RtcToEpoch(const RtcTime& time);
RtcTime EpochToRtc(int64_t seconds);

class CmosRtc : public Target {
 public:
  static constexpr uint16_t kPortIndex = 0x70;
  static constexpr uint16_t kPortData = 0x71;
  static constexpr uint16_t kPortUpperIndex = 0x72;
  static constexpr uint16_t kPortUpperData = 0x73;
  static constexpr uint8_t kRegA = 0x0A, kRegB = 0x0B, kRegC = 0x0C, kRegD = 0x0D;
  static constexpr uint8_t kRegCentury = 0x32;
  static constexpr uint64_t kUpdateWindowNs = 244 * 1000;  // UIP lead time

  CmosRtc(Board& board, int64_t epoch_seconds);

  // Ports 0x70-0x73, offsets 0-3.
  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint64_t value) override;

  // Raw bytes (no clock registers behaviour), for tests and presets.
  uint8_t standard(uint8_t index) const { return standard_[index & 0x7F]; }
  uint8_t upper(uint8_t index) const { return upper_[index & 0x7F]; }
  void set_standard(uint8_t index, uint8_t value) { standard_[index & 0x7F] = value; }
  void set_upper(uint8_t index, uint8_t value) { upper_[index & 0x7F] = value; }

  bool nmi_disabled() const { return (index_ & 0x80) != 0; }
  uint8_t index_register() const { return index_; }

  void SetTime(int64_t epoch_seconds);
  int64_t EpochSeconds() const;
  RtcTime Now() const { return EpochToRtc(EpochSeconds()); }

  RegisterLog& log() { return log_; }
  // Index latches go back to power-on values; bytes and time are kept.
  void ResetVolatile();

 private:
  uint8_t ReadStandard(uint8_t index);
  void WriteStandard(uint8_t index, uint8_t value);
  uint8_t EncodeField(int value, bool hour) const;
  int DecodeField(uint8_t raw, bool hour) const;
  void CheckAlarm();

  Board& board_;
  std::array<uint8_t, 128> standard_{};
  std::array<uint8_t, 128> upper_{};
  uint8_t index_ = 0;
  uint8_t upper_index_ = 0;
  int64_t base_epoch_;
  uint64_t base_ns_ = 0;
  bool frozen_ = false;
  int64_t frozen_epoch_ = 0;
  int64_t alarm_checked_epoch_;
  RegisterLog log_;
};

}  // namespace board
