/*
 * Emulates a battery-backed real-time clock and two RAM banks behind index and data ports. No tick
 * is counted: the time is a base epoch plus the whole seconds of board time since base_ns_, or
 * frozen_epoch_ while bit 7 of register B is set. Read and Write split an access into bytes, and
 * the latched index leads standard-bank bytes to ReadStandard or WriteStandard, which convert
 * calendar fields to and from epoch seconds. Alarm matches are worked out late, when register C is
 * read or just before an alarm byte changes.
 */
#include "board/devices/cmos.h"

#include "board/board.h"

namespace board {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the very end of a year and January and
  // February belong to the year before.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year with 1 March as 0. For 25 December the month term is 9, giving (153 * 9 + 2) /
  // 5 = 275, plus 24 makes 299.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01. For
  // that date era is 4 and doe is 135080, so the result is 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil, going through the same March-based years, so a change to one must be
// matched in the other.
void CivilFromDays(int64_t z, int* year, int* month, int* day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The leap days passed so far are taken out before dividing by 365. Without that, the last days
  // of a long cycle would spill into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int>(y + (m <= 2 ? 1 : 0));
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

// Holds for 0 to 99 only, as each decimal digit gets one nibble: 59 becomes 0x59.
uint8_t ToBcd(int value) { return static_cast<uint8_t>(((value / 10) << 4) | (value % 10)); }
int FromBcd(uint8_t value) { return ((value >> 4) & 0x0F) * 10 + (value & 0x0F); }

}  // namespace

int64_t RtcToEpoch(const RtcTime& t) {
  return DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) * kSecondsPerDay +
         t.hour * 3600 + t.minute * 60 + t.second;
}

RtcTime EpochToRtc(int64_t seconds) {
  int64_t days = seconds / kSecondsPerDay;
  int64_t rest = seconds % kSecondsPerDay;
  // Division truncates toward zero, so times before 1970 need a borrow. For -1 the remainder
  // becomes 86399 and the day -1, which is 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  RtcTime t;
  CivilFromDays(days, &t.year, &t.month, &t.day);
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>((rest / 60) % 60);
  t.second = static_cast<int>(rest % 60);
  return t;
}

CmosRtc::CmosRtc(Board& board, int64_t epoch_seconds)
    : board_(board), base_epoch_(epoch_seconds), alarm_checked_epoch_(epoch_seconds), log_(4096) {
  standard_[kRegA] = 0x26;  // 32.768 kHz divider, 1024 Hz periodic rate
  standard_[kRegB] = 0x02;  // 24-hour, BCD
  standard_[kRegD] = 0x80;  // valid RAM and time
  base_ns_ = board.now_ns();
}

void CmosRtc::ResetVolatile() {
  // Only the index latches are cleared. RAM contents, the time and a frozen clock carry on through
  // a reset.
  index_ = 0;
  upper_index_ = 0;
}

int64_t CmosRtc::EpochSeconds() const {
  if (frozen_) return frozen_epoch_;
  return base_epoch_ + static_cast<int64_t>((board_.now_ns() - base_ns_) / kNsPerSecond);
}

void CmosRtc::SetTime(int64_t epoch_seconds) {
  if (frozen_) {
    frozen_epoch_ = epoch_seconds;
  } else {
    base_epoch_ = epoch_seconds;
    base_ns_ = board_.now_ns();
  }
  // The alarm check restarts at the new time, so seconds jumped over by setting the clock cannot
  // match the alarm.
  alarm_checked_epoch_ = epoch_seconds;
}

uint8_t CmosRtc::EncodeField(int value, bool hour) const {
  const uint8_t b = standard_[kRegB];
  const bool binary = (b & 0x04) != 0;
  bool pm = false;
  // In 12-hour mode midnight and noon both show as 12, and bit 7 marks the afternoon. In BCD, hour
  // 0 encodes as 0x12 and hour 13 as 0x81.
  if (hour && (b & 0x02) == 0) {
    pm = value >= 12;
    value %= 12;
    if (value == 0) value = 12;
  }
  uint8_t raw = binary ? static_cast<uint8_t>(value) : ToBcd(value);
  if (pm) raw |= 0x80;
  return raw;
}

int CmosRtc::DecodeField(uint8_t raw, bool hour) const {
  const uint8_t b = standard_[kRegB];
  const bool binary = (b & 0x04) != 0;
  if (hour && (b & 0x02) == 0) {
    const bool pm = (raw & 0x80) != 0;
    int value = binary ? (raw & 0x7F) : FromBcd(raw & 0x7F);
    // Turns 12 into 0 before the afternoon offset is added, so BCD 0x12 gives 0 and 0x92 gives 12.
    // The result is not range-checked here; WriteStandard does that for the clock fields.
    value %= 12;
    return pm ? value + 12 : value;
  }
  return binary ? raw : FromBcd(raw);
}

void CmosRtc::CheckAlarm() {
  const int64_t now = EpochSeconds();
  // Without a new second there is no update to report, and a clock that was frozen or set back
  // adds no flags.
  if (now <= alarm_checked_epoch_) return;
  uint8_t flags = 0x10;  // at least one update ended
  const uint8_t b = standard_[kRegB];
  const uint8_t raw_s = standard_[0x01], raw_m = standard_[0x03], raw_h = standard_[0x05];
  // An alarm byte of 0xC0 or above matches any value, which -1 stands for below.
  const int want_s = raw_s >= 0xC0 ? -1 : DecodeField(raw_s, false);
  const int want_m = raw_m >= 0xC0 ? -1 : DecodeField(raw_m, false);
  const int want_h = raw_h >= 0xC0 ? -1 : DecodeField(raw_h, true);
  int64_t from = alarm_checked_epoch_ + 1;
  // One day holds each time of day once, so looking back over the last 86400 seconds is enough and
  // bounds the loop after a long gap.
  if (now - from >= kSecondsPerDay) from = now - kSecondsPerDay + 1;
  for (int64_t s = from; s <= now; ++s) {
    int64_t tod = s % kSecondsPerDay;
    if (tod < 0) tod += kSecondsPerDay;
    if ((want_h < 0 || want_h == tod / 3600) && (want_m < 0 || want_m == (tod / 60) % 60) &&
        (want_s < 0 || want_s == tod % 60)) {
      flags |= 0x20;
      break;
    }
  }
  // Bit 7 sums up the enabled sources. The update flag is set whenever this point is reached, so
  // its enable bit alone is enough, while the alarm needs both its flag and its enable.
  if (((flags & 0x20) != 0 && (b & 0x20) != 0) || (b & 0x10) != 0) flags |= 0x80;
  standard_[kRegC] |= flags;
  alarm_checked_epoch_ = now;
}

uint8_t CmosRtc::ReadStandard(uint8_t index) {
  const RtcTime t = Now();
  switch (index) {
    case 0x00: return EncodeField(t.second, false);
    case 0x02: return EncodeField(t.minute, false);
    case 0x04: return EncodeField(t.hour, true);
    case 0x06: {
      const int64_t days = RtcToEpoch(RtcTime{t.year, t.month, t.day, 0, 0, 0}) / kSecondsPerDay;
      // The remainder can be negative, and adding 11 makes it positive before the second modulo.
      // Day 0 gives 11 % 7 + 1 = 5, which is Thursday when Sunday is 1.
      return EncodeField(static_cast<int>(((days % 7) + 11) % 7) + 1, false);  // 1970-01-01 was a Thursday
    }
    case 0x07: return EncodeField(t.day, false);
    case 0x08: return EncodeField(t.month, false);
    case 0x09: return EncodeField(t.year % 100, false);
    case kRegCentury: return EncodeField(t.year / 100, false);
    case kRegA: {
      uint8_t value = standard_[kRegA] & 0x7F;
      // Update in progress shows during the last kUpdateWindowNs of each second, before the fields
      // change. A frozen clock has no updates, so the bit stays clear.
      if (!frozen_ && (board_.now_ns() - base_ns_) % kNsPerSecond >= kNsPerSecond - kUpdateWindowNs) value |= 0x80;
      return value;
    }
    case kRegC: {
      // Flags for the elapsed seconds must be added before the value is taken, because the read
      // then clears the register.
      CheckAlarm();
      const uint8_t value = standard_[kRegC];
      standard_[kRegC] = 0;
      return value;
    }
    case kRegD: return 0x80;
    default: return standard_[index];
  }
}

void CmosRtc::WriteStandard(uint8_t index, uint8_t value) {
  // A write replaces one field of the current time, and the whole date is then converted back to
  // an epoch.
  RtcTime t = Now();
  bool time_changed = true;
  switch (index) {
    case 0x00: t.second = DecodeField(value, false); break;
    case 0x02: t.minute = DecodeField(value, false); break;
    case 0x04: t.hour = DecodeField(value, true); break;
    case 0x07: t.day = DecodeField(value, false); break;
    case 0x08: t.month = DecodeField(value, false); break;
    case 0x09: t.year = (t.year / 100) * 100 + DecodeField(value, false); break;
    case kRegCentury: t.year = DecodeField(value, false) * 100 + t.year % 100; break;
    default: time_changed = false; break;
  }
  if (time_changed) {
    standard_[index] = value;
    if (t.second > 59 || t.minute > 59 || t.hour > 23 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31) {
      return;  // an impossible value is stored but does not move the clock
    }
    const int64_t epoch = RtcToEpoch(t);
    if (frozen_) {
      frozen_epoch_ = epoch;
    } else {
      base_epoch_ = epoch;
      // Restarting the base here also restarts the fraction of the second, so the next second
      // comes a full second after the write.
      base_ns_ = board_.now_ns();
    }
    alarm_checked_epoch_ = epoch;
    return;
  }
  switch (index) {
    case kRegA: standard_[kRegA] = value & 0x7F; break;
    case kRegB: {
      const bool set = (value & 0x80) != 0;
      if (set && !frozen_) {
        // The time is captured before frozen_ is set, because EpochSeconds returns frozen_epoch_
        // from then on. When the bit is cleared the clock goes on from the frozen value, so the
        // time spent frozen is not made up.
        frozen_epoch_ = EpochSeconds();
        frozen_ = true;
      } else if (!set && frozen_) {
        frozen_ = false;
        base_epoch_ = frozen_epoch_;
        base_ns_ = board_.now_ns();
      }
      standard_[kRegB] = value;
      break;
    }
    case kRegC:
    case kRegD: break;  // read-only
    case 0x01:
    case 0x03:
    case 0x05:
      // Seconds already passed are checked against the old alarm before the new byte replaces it.
      CheckAlarm();
      standard_[index] = value;
      break;
    default: standard_[index] = value; break;
  }
}

uint64_t CmosRtc::Read(uint64_t offset, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    uint8_t byte = 0xFF;
    switch (offset + i) {
      case 0: byte = index_; break;
      case 1: byte = ReadStandard(index_ & 0x7F); break;
      case 2: byte = upper_index_; break;
      case 3: byte = upper_[upper_index_ & 0x7F]; break;
      default: break;
    }
    value |= static_cast<uint64_t>(byte) << (8 * i);
  }
  return value;
}

void CmosRtc::Write(uint64_t offset, unsigned width, uint64_t value) {
  // Bytes are handled low first, so a two-byte write of 0x5510 at offset 0 selects index 0x10 and
  // then writes 0x55 to it.
  for (unsigned i = 0; i < width; ++i) {
    const uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
    switch (offset + i) {
      case 0: index_ = byte; break;
      case 1:
        log_.Add(LogEntry{board_.now_ns(), Space::kCmos, static_cast<uint64_t>(index_ & 0x7F), 1, byte, false});
        WriteStandard(index_ & 0x7F, byte);
        break;
      case 2: upper_index_ = byte; break;
      case 3:
        // Bit 7 in the logged address tells upper-bank bytes from those of the standard bank.
        log_.Add(LogEntry{board_.now_ns(), Space::kCmos, 0x80u | (upper_index_ & 0x7F), 1, byte, false});
        upper_[upper_index_ & 0x7F] = byte;
        break;
      default: break;
    }
  }
}

}  // namespace board
