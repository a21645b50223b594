// Shared vocabulary of the board model: reset kinds, the exceptions that end a
// running phase, and the bounded register write log every device carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

namespace board {

// How the machine was reset or stopped. The value is what a phase runner
// records; Board::Reset(kind) applies it.
enum class ResetKind : uint8_t {
  kNone = 0,
  kWarm,      // 0xCF9 = 0x04: processor INIT, platform keeps running
  kCold,      // 0xCF9 = 0x06: hard reset (PLTRST#)
  kFull,      // 0xCF9 = 0x0E: full reset with a power cycle
  kGlobal,    // 0xCF9 reset with the LPC global-reset bit (0xAC bit 20) set
  kSleepS3,   // SLP_TYP = S3 with SLP_EN: suspend to RAM (RAM contents kept)
  kSleepS4,   // SLP_TYP = S4 with SLP_EN
  kPowerOff,  // SLP_TYP = S5 with SLP_EN, or power-button override
  kWatchdog,  // second TCO time-out
  kPowerLoss, // power cut (injected by a model, e.g. during a flash write)
};

const char* ResetKindName(ResetKind kind);

// "0x" and the value in upper-case hex digits (reports and faults).
std::string Hex(uint64_t value);

// Thrown when the machine resets or powers off under a running phase. It is
// not a std::exception on purpose: host code that catches std::exception must
// not swallow a reset. Board::RunPhase catches it.
class ResetUnwind {
 public:
  ResetUnwind(ResetKind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}
  ResetKind kind() const { return kind_; }
  const std::string& cause() const { return cause_; }

 private:
  ResetKind kind_;
  std::string cause_;
};

// Thrown when the run must stop: a fault (bad physical address, stray flash
// write, bad access width) or a hang (tripwire, dead loop with no reset
// pending). what() carries the report.
class BoardStop : public std::runtime_error {
 public:
  enum class Reason : uint8_t { kFault, kHang };
  BoardStop(Reason reason, const std::string& message)
      : std::runtime_error(message), reason_(reason) {}
  Reason reason() const { return reason_; }

 private:
  Reason reason_;
};

// Address spaces a register lives in.
enum class Space : uint8_t { kIo, kMmio, kPci, kMsr, kCmos };

const char* SpaceName(Space space);

struct LogEntry {
  uint64_t time_ns = 0;
  Space space = Space::kIo;
  uint64_t address = 0;  // port, physical address, PCI bdf<<12|reg, MSR index, CMOS index
  uint8_t width = 0;     // bytes
  uint64_t value = 0;
  bool is_read = false;  // only unclaimed accesses log reads
  bool operator==(const LogEntry&) const = default;
};

// Ordered, bounded log of register accesses. When full, the oldest entries
// are dropped (dropped() counts them). Can be switched off per device.
class RegisterLog {
 public:
  explicit RegisterLog(size_t capacity = 4096) : capacity_(capacity) {}

  void Add(const LogEntry& entry) {
    if (!enabled_ || capacity_ == 0) return;
    if (entries_.size() == capacity_) {
      entries_.pop_front();
      ++dropped_;
    }
    entries_.push_back(entry);
  }
  const std::deque<LogEntry>& entries() const { return entries_; }
  std::vector<LogEntry> Snapshot() const { return {entries_.begin(), entries_.end()}; }
  size_t size() const { return entries_.size(); }
  uint64_t dropped() const { return dropped_; }
  void Clear() {
    entries_.clear();
    dropped_ = 0;
  }
  void set_enabled(bool enabled) { enabled_ = enabled; }
  bool enabled() const { return enabled_; }
  void set_capacity(size_t capacity) {
    capacity_ = capacity;
    while (entries_.size() > capacity_) {
      entries_.pop_front();
      ++dropped_;
    }
  }
  size_t capacity() const { return capacity_; }

 private:
  std::deque<LogEntry> entries_;
  size_t capacity_;
  uint64_t dropped_ = 0;
  bool enabled_ = true;
};

}  // namespace board
