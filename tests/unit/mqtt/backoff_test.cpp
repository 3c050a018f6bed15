#include "mqtt/detail/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillmar::mqtt {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = BackoffRecord::Clock;

TEST(Backoff, FailedReconnectionsDoubleUpToTenMinutes) {
  BackoffRecord record({.firstWait = seconds(1), .processingAllowance = seconds(30)});
  Clock::time_point now{};
  std::vector<long> waits;
  for (int attempt = 0; attempt < 13; ++attempt) {
    milliseconds wait = record.next(now);
    waits.push_back(std::chrono::duration_cast<seconds>(wait).count());
    // Every attempt takes the full 30 s connect timeout before it fails.
    now += wait + seconds(30);
  }
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 600, 600, 600}));
}

TEST(Backoff, ConnectionLossesCloseTogetherDelayTheReconnection) {
  BackoffRecord record({.firstWait = seconds(0), .processingAllowance = seconds(3)});
  Clock::time_point now{};
  EXPECT_EQ(record.next(now), seconds(0));  // first loss: reconnect at once
  now += seconds(5);                        // within 0 + 6 s
  EXPECT_EQ(record.next(now), seconds(1));
  now += seconds(7);  // within 1 + 6 s
  EXPECT_EQ(record.next(now), seconds(2));
  now += seconds(8);  // exactly 2 + 6 s is not "more than"
  EXPECT_EQ(record.next(now), seconds(4));
  now += seconds(10) + milliseconds(1);  // past 4 + 6 s: back to the first wait
  EXPECT_EQ(record.next(now), seconds(0));
}

TEST(Backoff, ScaledStepAndCap) {
  BackoffRecord record({.firstWait = milliseconds(0),
                        .processingAllowance = milliseconds(10),
                        .step = milliseconds(5),
                        .maxWait = milliseconds(12)});
  Clock::time_point now{};
  EXPECT_EQ(record.next(now), milliseconds(0));
  EXPECT_EQ(record.next(now), milliseconds(5));
  EXPECT_EQ(record.next(now), milliseconds(10));
  EXPECT_EQ(record.next(now), milliseconds(12));
}

}  // namespace
}  // namespace quillmar::mqtt
