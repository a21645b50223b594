// The board's one clock: virtual nanoseconds. Nothing here looks at wall time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace board {

constexpr uint64_t kNsPerUs = 1000;
constexpr uint64_t kNsPerMs = 1000 * kNsPerUs;
constexpr uint64_t kNsPerSecond = 1000 * kNsPerMs;

// Converts a time span to ticks of a clock running at `hz`, rounding down.
inline uint64_t NsToTicks(uint64_t ns, uint64_t hz) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(ns) * hz / kNsPerSecond);
}
// Time at which tick `ticks` of a clock at `hz` is reached (rounded up).
inline uint64_t TicksToNs(uint64_t ticks, uint64_t hz) {
  unsigned __int128 num = static_cast<unsigned __int128>(ticks) * kNsPerSecond;
  return static_cast<uint64_t>((num + hz - 1) / hz);
}

class VirtualClock {
 public:
  using EventId = uint64_t;
  using Callback = std::function<void()>;

  uint64_t now() const { return now_; }

  // Moves time forward by `ns`, firing every event that falls due on the way
  // in time order (events scheduled for the same instant fire in scheduling
  // order). A callback may schedule or cancel events, or throw (a reset);
  // time then stays at the instant of that event.
  void Advance(uint64_t ns);

  // Schedules `callback` at absolute time `at_ns` (an instant in the past
  // fires at the next Advance). Returns an id for Cancel.
  EventId ScheduleAt(uint64_t at_ns, Callback callback);
  EventId ScheduleIn(uint64_t delay_ns, Callback callback) {
    return ScheduleAt(now_ + delay_ns, std::move(callback));
  }
  bool Cancel(EventId id);
  bool IsScheduled(EventId id) const;
  size_t pending_events() const { return events_.size(); }
  // Time of the next event, or UINT64_MAX.
  uint64_t next_event_time() const;

  // Back to time zero with no events (a new simulation, not a board reset:
  // the board's clock keeps running across resets).
  void Restart();

 private:
  struct Key {
    uint64_t at;
    EventId id;
    bool operator<(const Key& other) const {
      return at != other.at ? at < other.at : id < other.id;
    }
  };
  uint64_t now_ = 0;
  EventId next_id_ = 1;
  std::map<Key, Callback> events_;
  std::map<EventId, uint64_t> by_id_;
};

}  // namespace board
