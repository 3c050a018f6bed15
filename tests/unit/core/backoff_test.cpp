#include "core/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillmar {
namespace {

using std::chrono::milliseconds;

// One attempt on the fake clock: how long after the previous one it comes
// (the wait taken plus the attempt's own time), whether the caller reset the
// schedule first, and the wait the schedule gives.
struct Attempt {
  milliseconds after;
  milliseconds wait;
  bool resetFirst = false;
};

struct BackoffCase {
  const char* name;
  Backoff::Params params;
  double jitter;
  std::vector<Attempt> attempts;
};

TEST(Backoff, EachScheduleOnAFakeClock) {
  using ms = milliseconds;
  const BackoffCase cases[] = {
      {"doubles from the start up to the ceiling",
       {.start = ms(250), .ceiling = ms(5000)},
       1.0,
       {{ms(0), ms(250)},
        {ms(250), ms(500)},
        {ms(500), ms(1000)},
        {ms(1000), ms(2000)},
        {ms(2000), ms(4000)},
        {ms(4000), ms(5000)},
        {ms(5000), ms(5000)}}},
      {"a ceiling that is no doubling of the start is reached, not passed",
       {.start = ms(3), .ceiling = ms(13)},
       1.0,
       {{ms(0), ms(3)}, {ms(0), ms(6)}, {ms(0), ms(12)}, {ms(0), ms(13)}, {ms(0), ms(13)}}},
      {"a start beyond the ceiling is taken once, then the ceiling",
       {.start = ms(3600000), .ceiling = ms(60000)},
       1.0,
       {{ms(0), ms(3600000)}, {ms(0), ms(60000)}, {ms(0), ms(60000)}}},
      {"another factor",
       {.start = ms(1), .ceiling = ms(100), .factor = 3},
       1.0,
       {{ms(0), ms(1)},
        {ms(0), ms(3)},
        {ms(0), ms(9)},
        {ms(0), ms(27)},
        {ms(0), ms(81)},
        {ms(0), ms(100)}}},
      {"a reset starts over",
       {.start = ms(1000), .ceiling = ms(60000)},
       1.0,
       {{ms(0), ms(1000)}, {ms(0), ms(2000)}, {ms(0), ms(1000), true}, {ms(0), ms(2000)}}},
      {"a start of 0 is followed by the step",
       {.start = ms(0), .ceiling = ms(12), .step = ms(5)},
       1.0,
       {{ms(0), ms(0)}, {ms(0), ms(5)}, {ms(0), ms(10)}, {ms(0), ms(12)}}},
      {"without a step, waits of 0 stay 0",
       {.start = ms(0), .ceiling = ms(12)},
       1.0,
       {{ms(0), ms(0)}, {ms(0), ms(0)}}},
      {"an attempt long after the last wait starts over; one within the window does not",
       {.start = ms(0), .ceiling = ms(600000), .step = ms(1000), .quietReset = ms(6000)},
       1.0,
       {{ms(0), ms(0)},
        {ms(5000), ms(1000)},  // within 0 + 6 s
        {ms(7000), ms(2000)},  // exactly 1 + 6 s is not "more than"
        {ms(8001), ms(0)}}},   // past 2 + 6 s
      // The growth runs on the waits without jitter; the quiet window counts
      // from the wait actually taken.
      {"jitter spreads each wait and never adds up",
       {.start = ms(1000), .ceiling = ms(600000), .quietReset = ms(1000)},
       1.2,
       {{ms(0), ms(1200)}, {ms(2200), ms(2400)}, {ms(3400), ms(4800)}}},
  };
  for (const BackoffCase& c : cases) {
    SCOPED_TRACE(c.name);
    const double jitter = c.jitter;
    Backoff backoff(c.params, [jitter] { return jitter; });
    Backoff::Clock::time_point now{};
    std::vector<long> waits;
    std::vector<long> expected;
    for (const Attempt& attempt : c.attempts) {
      now += attempt.after;
      if (attempt.resetFirst) backoff.reset();
      waits.push_back(backoff.next(now).count());
      expected.push_back(attempt.wait.count());
    }
    EXPECT_EQ(waits, expected);
  }
}

TEST(Backoff, UniformJitterStaysWithinItsSpread) {
  JitterSource jitter = uniformJitter(0.2);
  for (int i = 0; i < 1000; ++i) {
    const double factor = jitter();
    EXPECT_GE(factor, 0.8);
    EXPECT_LE(factor, 1.2);
  }
}

}  // namespace
}  // namespace quillmar
