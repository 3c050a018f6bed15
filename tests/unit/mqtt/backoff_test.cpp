#include "mqtt/detail/backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

namespace quillmar::mqtt {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = ReconnectSchedule::Clock;

// A broker on a fake clock, and the client's reconnection driven against it:
// what the schedule makes of outages of different shapes.
struct FakeBroker {
  std::vector<std::pair<milliseconds, milliseconds>> down;  // [from, to)
  milliseconds attemptTakes{0};                             // until refused or accepted
  std::optional<milliseconds> dropsAfter;  // an accepted connection is lost this long after

  bool upAt(milliseconds t) const {
    for (const auto& [from, to] : down) {
      if (t >= from && t < to) return false;
    }
    return true;
  }
};

struct Outage {
  std::vector<long> waitsMs;  // the loss's wait, then one per failed attempt
  milliseconds offline{0};    // from the loss to the next connection
};

// Starts with a loss at the first outage and runs until `horizon`. A
// connection that the broker does not drop lasts until its next outage.
std::vector<Outage> drive(const FakeBroker& broker, ReconnectSchedule& schedule,
                          milliseconds horizon) {
  std::vector<Outage> outages;
  const Clock::time_point epoch{};
  milliseconds t = broker.down.empty() ? milliseconds(0) : broker.down.front().first;
  while (t < horizon) {
    Outage outage;
    milliseconds lostAt = t;
    milliseconds wait = schedule.afterLoss(epoch + t);
    outage.waitsMs.push_back(wait.count());
    t += wait;
    for (;;) {
      t += broker.attemptTakes;
      if (broker.upAt(t)) break;
      wait = schedule.afterFailedAttempt(epoch + t);
      outage.waitsMs.push_back(wait.count());
      t += wait;
      if (t >= horizon) break;
    }
    schedule.connected();
    outage.offline = t - lostAt;
    outages.push_back(outage);
    if (broker.dropsAfter) {
      t += *broker.dropsAfter;
      continue;
    }
    auto nextDown = std::find_if(broker.down.begin(), broker.down.end(),
                                 [&](const auto& interval) { return interval.first > t; });
    if (nextDown == broker.down.end()) break;
    t = nextDown->first;
  }
  return outages;
}

ReconnectSchedule serviceSchedule(JitterSource jitter = noJitter()) {
  return ReconnectSchedule({}, std::move(jitter));
}

TEST(ReconnectSchedule, OneLongOutageDoublesToTenMinutes) {
  struct Case {
    const char* name;
    milliseconds attemptTakes;
    double jitter;
    std::vector<long> waitsS;  // the loss's wait, then the failed attempts'
  };
  const std::vector<Case> cases = {
      {"refused at once",
       milliseconds(0),
       1.0,
       {0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 600, 600}},
      {"each attempt times out",
       seconds(30),
       1.0,
       {0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 600, 600}},
      // A wait stretched by its jitter still counts as the same run.
      {"timing out, longest jitter",
       seconds(30),
       1.2,
       {0, 1, 2, 4, 9, 19, 38, 76, 153, 307, 614, 720, 720}},
      {"timing out, shortest jitter",
       seconds(30),
       0.8,
       {0, 0, 1, 3, 6, 12, 25, 51, 102, 204, 409, 480, 480}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double factor = c.jitter;
    ReconnectSchedule schedule = serviceSchedule([factor] { return factor; });
    FakeBroker broker{.down = {{seconds(10), std::chrono::hours(100)}},
                      .attemptTakes = c.attemptTakes,
                      .dropsAfter = std::nullopt};
    milliseconds horizon = seconds(10);
    for (long w : c.waitsS) horizon += seconds(w + 1) + c.attemptTakes;
    std::vector<Outage> outages = drive(broker, schedule, horizon);
    ASSERT_EQ(outages.size(), 1u);
    std::vector<long> waitsS;
    for (long ms : outages[0].waitsMs) waitsS.push_back(ms / 1000);
    waitsS.resize(std::min(waitsS.size(), c.waitsS.size()));
    EXPECT_EQ(waitsS, c.waitsS);
  }
}

TEST(ReconnectSchedule, ShortOutagesBetweenGoodConnectionsCostAboutASecondEach) {
  struct Case {
    const char* name;
    milliseconds every;  // from one outage to the next
    milliseconds lasts;
  };
  const std::vector<Case> cases = {
      {"0.3 s every 20 s", seconds(20), milliseconds(300)},
      {"0.9 s every minute", seconds(60), milliseconds(900)},
      {"0.5 s every 5 minutes", seconds(300), milliseconds(500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker;
    for (int i = 1; i <= 8; ++i) broker.down.emplace_back(i * c.every, i * c.every + c.lasts);
    ReconnectSchedule schedule = serviceSchedule();
    std::vector<Outage> outages = drive(broker, schedule, 9 * c.every);
    ASSERT_EQ(outages.size(), 8u);
    for (const Outage& outage : outages) {
      EXPECT_EQ(outage.waitsMs, (std::vector<long>{0, 1000}));
      EXPECT_EQ(outage.offline, seconds(1));
    }
  }
}

TEST(ReconnectSchedule, BrokerThatDropsEveryConnectionAtOnceKeepsTheDoubling) {
  FakeBroker broker{.down = {}, .attemptTakes = milliseconds(50), .dropsAfter = milliseconds(100)};
  ReconnectSchedule schedule = serviceSchedule();
  std::vector<Outage> outages = drive(broker, schedule, std::chrono::hours(1));
  std::vector<long> lossWaitsS;
  for (const Outage& outage : outages) lossWaitsS.push_back(outage.waitsMs.front() / 1000);
  lossWaitsS.resize(13);
  EXPECT_EQ(lossWaitsS, (std::vector<long>{0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 600, 600}));
}

TEST(ReconnectSchedule, JitterSpreadsEveryWaitWithinAFifth) {
  ReconnectSchedule schedule = serviceSchedule(uniformJitter(0.2));
  Clock::time_point now{};
  std::set<long> seen;
  for (int run = 0; run < 200; ++run) {
    schedule.connected();
    milliseconds wait = schedule.afterFailedAttempt(now);
    EXPECT_GE(wait, milliseconds(800));
    EXPECT_LE(wait, milliseconds(1200));
    seen.insert(wait.count());
    now += seconds(1);
  }
  EXPECT_GT(seen.size(), 20u) << "the waits are spread, not all alike";
  // The first wait after a loss stays at once: nothing to spread.
  EXPECT_EQ(schedule.afterLoss(now), milliseconds(0));
}

}  // namespace
}  // namespace quillmar::mqtt
