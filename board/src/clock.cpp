/*
 * Keeps simulated time in nanoseconds and runs due callbacks as Advance moves it forward; events_
 * and by_id_ must hold the same events, since Cancel finds an event's key through by_id_.
 */
#include "board/clock.h"

#include <cstdint>

namespace board {

void VirtualClock::Advance(uint64_t ns) {
  const uint64_t target = (UINT64_MAX - now_ < ns) ? UINT64_MAX : now_ + ns;
  while (!events_.empty()) {
    auto it = events_.begin();
    if (it->first.at > target) break;
    if (it->first.at > now_) now_ = it->first.at;
    // The event leaves both maps before its callback runs, so the callback may schedule or cancel
    // others; one it adds that is due by the target still runs in this call.
    Callback callback = std::move(it->second);
    by_id_.erase(it->first.id);
    events_.erase(it);
    callback();  // may throw; time stays at this event
  }
  now_ = target;
}

VirtualClock::EventId VirtualClock::ScheduleAt(uint64_t at_ns, Callback callback) {
  const EventId id = next_id_++;
  events_.emplace(Key{at_ns, id}, std::move(callback));
  by_id_.emplace(id, at_ns);
  return id;
}

bool VirtualClock::Cancel(EventId id) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return false;
  events_.erase(Key{it->second, id});
  by_id_.erase(it);
  return true;
}

bool VirtualClock::IsScheduled(EventId id) const { return by_id_.count(id) != 0; }

uint64_t VirtualClock::next_event_time() const {
  return events_.empty() ? UINT64_MAX : events_.begin()->first.at;
}

void VirtualClock::Restart() {
  now_ = 0;
  events_.clear();
  by_id_.clear();
}

}  // namespace board
