#include "core/stop_sleep.h"

#include <gtest/gtest.h>

#include <thread>

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(StopSleep, SleepsToTheDeadlineWithoutAStop) {
  std::stop_source stop;
  auto before = Clock::now();
  EXPECT_TRUE(sleepFor(stop.get_token(), 20ms));
  EXPECT_GE(Clock::now() - before, 20ms);
}

TEST(StopSleep, AStopEndsTheSleepAtOnce) {
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  auto before = Clock::now();
  EXPECT_FALSE(sleepUntil(stop.get_token(), before + 60s));
  EXPECT_LT(Clock::now() - before, 30s) << "the stop, not the deadline, ended it";

  EXPECT_FALSE(sleepFor(stop.get_token(), 60s)) << "a stop asked for earlier ends it too";
}

}  // namespace
}  // namespace quillmar
