// The heartbeat rule: a beat while the poller moves or idles between cycles, none
// while it is stuck in one step. A second heartbeat over an idle poller beats
// every period and serves as the clock, so "no beat for ten periods" is waited
// for as ten beats of the reference, not as a sleep.
#include "poller/heartbeat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/process.h"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

constexpr auto kPeriod = 20ms;

struct CountedHeartbeat {
  explicit CountedHeartbeat(std::shared_ptr<PollerProgress> p)
      : progress(std::move(p)), heartbeat(progress, kPeriod, [this] { ++beats; }) {}

  std::shared_ptr<PollerProgress> progress;
  std::atomic<int> beats{0};
  Heartbeat heartbeat;
};

// Ten periods of the shared schedule, counted by a heartbeat that always beats.
void waitTenPeriods() {
  auto idle = std::make_shared<PollerProgress>();
  idle->setIdle(true);
  CountedHeartbeat clock(idle);
  ASSERT_TRUE(waitUntil([&] { return clock.beats >= 11; }));
}

TEST(Heartbeat, BeatsWhileThePollerTakesSteps) {
  CountedHeartbeat watched(std::make_shared<PollerProgress>());
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    while (!stop) {
      watched.progress->step();
      std::this_thread::sleep_for(2ms);
    }
  });
  EXPECT_TRUE(waitUntil([&] { return watched.beats >= 10; }));
  stop = true;
  poller.join();
}

TEST(Heartbeat, StopsWhileThePollerIsStuckInOneStepAndResumesWhenItMoves) {
  CountedHeartbeat watched(std::make_shared<PollerProgress>());
  // Start-up has just completed: one beat at once.
  ASSERT_TRUE(waitUntil([&] { return watched.beats == 1; }));

  waitTenPeriods();
  EXPECT_EQ(watched.beats, 1) << "no step, not idle: wedged";

  watched.progress->step();
  ASSERT_TRUE(waitUntil([&] { return watched.beats == 2; }));
  waitTenPeriods();
  EXPECT_EQ(watched.beats, 2) << "one step earns one beat";

  watched.progress->setIdle(true);
  EXPECT_TRUE(waitUntil([&] { return watched.beats >= 12; })) << "idle between cycles";
}

TEST(Heartbeat, StopsOnDestructionWithoutWaitingForAPeriod) {
  auto progress = std::make_shared<PollerProgress>();
  std::atomic<int> beats{0};
  auto started = std::chrono::steady_clock::now();
  {
    Heartbeat heartbeat(progress, 1h, [&] { ++beats; });
    ASSERT_TRUE(waitUntil([&] { return beats == 1; }));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, testing::kDefaultWait);
}

}  // namespace
}  // namespace quillmar
