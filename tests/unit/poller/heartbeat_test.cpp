// The heartbeat rule: a beat while the poller moves or idles between cycles, none
// while it is stuck in one step. A second heartbeat over an idle poller beats
// every period and serves as the clock, so "no beat for ten periods" is waited
// for as ten beats of the reference, not as a sleep.
#include "poller/heartbeat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <thread>

#include "net/io_thread.h"
#include "poller/poller.h"
#include "support/process.h"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

constexpr auto kPeriod = 20ms;

struct NoRequests : RegisterReader {
  Status ReadInputRegisters(const std::string&, uint8_t, uint16_t, uint16_t) override { return {}; }
};

struct NoStore : PointWriter {
  void asyncWrite(std::stop_token, InfluxPoint, WriteDone done) override { done({}); }
};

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
  idle->setIdleUntil(std::chrono::steady_clock::time_point::max());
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

  watched.progress->setIdleUntil(std::chrono::steady_clock::now() + 1h);
  EXPECT_TRUE(waitUntil([&] { return watched.beats >= 12; })) << "idle between cycles";

  // Still idle past its tick (and a period of grace): nothing woke the poller.
  watched.progress->setIdleUntil(std::chrono::steady_clock::now() + 2 * kPeriod);
  waitTenPeriods();
  waitTenPeriods();  // far past the tick and its grace, even for a slow heartbeat thread
  const int beatsAfterTheTick = watched.beats;
  waitTenPeriods();
  EXPECT_EQ(watched.beats, beatsAfterTheTick) << "idle past its tick: wedged";
}

// The poller's own idle time ends at its next tick: a network executor wedged
// while it sleeps stops the beats once that tick has passed.
TEST(Heartbeat, StopsWhenTheExecutorIsWedgedWhileThePollerSleeps) {
  Config cfg;
  handler messages(cfg, [](std::string_view) {});
  NoRequests reader;
  NoStore writer;
  auto io = std::make_shared<IoThread>();
  Poller poller(reader, messages, writer, cfg, {}, 5 * kPeriod);
  std::atomic<int> cycles{0};
  poller.setCycleObserver([&](const CycleReport&) { ++cycles; });
  std::stop_source stop;
  poller.start(io->executor(), stop.get_token());
  ASSERT_TRUE(waitUntil([&] { return cycles >= 2; }));

  std::atomic<int> beats{0};
  Heartbeat heartbeat(poller.progress(), kPeriod, [&] { ++beats; });
  std::atomic<bool> wedged{false}, released{false};
  boost::asio::post(io->executor(), [&] {
    wedged = true;
    while (!released) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(waitUntil([&] { return wedged.load(); }));
  waitTenPeriods();  // past the tick the poller sleeps to, and the grace,
  waitTenPeriods();  // by far, even for a slow heartbeat thread
  const int beatsAfterTheTick = beats;
  waitTenPeriods();
  EXPECT_EQ(beats, beatsAfterTheTick) << "no cycle can run, yet the beats go on";
  released = true;
  stop.request_stop();
  io->stop();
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
