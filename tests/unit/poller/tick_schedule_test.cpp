#include "poller/tick_schedule.h"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using Clock = TickSchedule::Clock;

Clock::time_point at(std::chrono::nanoseconds offset) { return Clock::time_point(1000s + offset); }

TEST(TickSchedule, CyclesShorterThanTheIntervalStartOneIntervalApart) {
  TickSchedule ticks(at(0s), 10s);
  EXPECT_EQ(ticks.takeNext(at(1s)), at(10s));
  EXPECT_EQ(ticks.takeNext(at(12s)), at(20s));
  EXPECT_EQ(ticks.takeNext(at(29s)), at(30s));
}

// A 25 s cycle started at the 10 s tick: the 20 s tick is held, so the next
// cycle begins at once at 35 s; the 30 s tick is dropped; after a 2 s cycle the
// schedule goes on at 40 s.
TEST(TickSchedule, HoldsOneTickDropsTheRestAndKeepsItsSchedule) {
  TickSchedule ticks(at(0s), 10s);
  EXPECT_EQ(ticks.takeNext(at(0s)), at(10s));
  EXPECT_EQ(ticks.takeNext(at(35s)), at(35s));
  EXPECT_EQ(ticks.takeNext(at(37s)), at(40s));
}

TEST(TickSchedule, CyclesThatOverrunRunBackToBack) {
  TickSchedule ticks(at(0s), 1s);
  EXPECT_EQ(ticks.takeNext(at(0s)), at(1s));
  EXPECT_EQ(ticks.takeNext(at(3500ms)), at(3500ms));
  EXPECT_EQ(ticks.takeNext(at(7100ms)), at(7100ms));
  EXPECT_EQ(ticks.takeNext(at(7200ms)), at(8s));
}

TEST(TickSchedule, AnIntervalOfCenturiesDoesNotOverflow) {
  TickSchedule ticks(at(0s), std::chrono::nanoseconds(9'223'372'036'000'000'000));
  EXPECT_EQ(ticks.takeNext(at(1s)), Clock::time_point::max());
}

}  // namespace
}  // namespace quillmar
