/*
 * Tests the virtual clock, which moves only when a test advances it and runs due callbacks on the
 * way. While a callback runs, now() is the time of its event, so callbacks can schedule relative
 * to it, cancel others, or throw to abandon the advance. The last test covers conversion between
 * nanoseconds and ticks.
 */
#include "board/clock.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace board {
namespace {

TEST(VirtualClock, EventsFireInTimeOrderThenSchedulingOrder) {
  VirtualClock clock;
  std::vector<std::string> fired;
  clock.ScheduleAt(300, [&] { fired.push_back("c@" + std::to_string(clock.now())); });
  clock.ScheduleAt(100, [&] { fired.push_back("a@" + std::to_string(clock.now())); });
  clock.ScheduleAt(100, [&] { fired.push_back("b@" + std::to_string(clock.now())); });
  clock.ScheduleAt(1000, [&] { fired.push_back("late"); });
  clock.Advance(500);
  // The two events at 100 run in the order they were scheduled, and the one at 1000 stays pending.
  EXPECT_EQ(fired, (std::vector<std::string>{"a@100", "b@100", "c@300"}));
  EXPECT_EQ(clock.now(), 500u);
  EXPECT_EQ(clock.pending_events(), 1u);
  EXPECT_EQ(clock.next_event_time(), 1000u);
}

TEST(VirtualClock, CallbacksMayScheduleAndCancel) {
  VirtualClock clock;
  std::vector<uint64_t> fired;
  VirtualClock::EventId doomed = clock.ScheduleAt(250, [&] { fired.push_back(9999); });
  clock.ScheduleAt(100, [&] {
    fired.push_back(clock.now());
    clock.ScheduleIn(50, [&] { fired.push_back(clock.now()); });  // falls inside this advance
    clock.Cancel(doomed);
  });
  clock.Advance(1000);
  EXPECT_EQ(fired, (std::vector<uint64_t>{100, 150}));
  EXPECT_FALSE(clock.IsScheduled(doomed));
  EXPECT_FALSE(clock.Cancel(doomed));
}

TEST(VirtualClock, ThrowingCallbackLeavesTimeAtItsEvent) {
  VirtualClock clock;
  bool later_fired = false;
  clock.ScheduleAt(40, [] { throw std::runtime_error("reset"); });
  clock.ScheduleAt(60, [&] { later_fired = true; });
  EXPECT_THROW(clock.Advance(100), std::runtime_error);
  // The clock stops at the throwing event and keeps the rest queued. Advancing 30 from 40 then
  // passes the event at 60.
  EXPECT_EQ(clock.now(), 40u);
  EXPECT_FALSE(later_fired);
  clock.Advance(30);
  EXPECT_TRUE(later_fired);
  EXPECT_EQ(clock.now(), 70u);
}

TEST(VirtualClock, PastEventsFireAtTheNextAdvance) {
  VirtualClock clock;
  clock.Advance(1000);
  int fired = 0;
  // Already 990 ns late, the event needs an advance to run, but one of zero length is enough, and
  // time does not go back.
  clock.ScheduleAt(10, [&] { ++fired; });
  clock.Advance(0);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(clock.now(), 1000u);
}

TEST(VirtualClock, TickConversionsDoNotOverflow) {
  // A year of nanoseconds at a GHz rate needs more than 64 bits in between.
  const uint64_t year_ns = 365ULL * 24 * 3600 * kNsPerSecond;
  // The product is about 7.6e25, while 64 bits end near 1.8e19, so the multiplication needs a
  // wider intermediate.
  EXPECT_EQ(NsToTicks(year_ns, 2400000000ULL), 365ULL * 24 * 3600 * 2400000000ULL);
  EXPECT_EQ(NsToTicks(kNsPerSecond, 3579545), 3579545u);
  EXPECT_EQ(TicksToNs(3, 3), kNsPerSecond);
  EXPECT_EQ(TicksToNs(1, 3), 333333334u);  // rounded up
}

}  // namespace
}  // namespace board
