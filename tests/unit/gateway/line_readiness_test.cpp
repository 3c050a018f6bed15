/*
 * Checks when LineReadiness asks for the broker to be held and until when. Lines report that they
 * are waiting for a quiet time to end or are busy, and a callback receives each new end of the
 * hold. The current time is passed in with every report, so the cases run on made-up times without
 * sleeping.
 */
#include "gateway/line_readiness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar::busgw {
namespace {

using namespace std::chrono_literals;
using Clock = LineReadiness::Clock;

const Clock::time_point t0 = Clock::now();

// What one line reports at `at` (ms after t0): waiting until `quietUntil`
// (ms after t0), or busy.
struct Report {
  std::size_t line;
  bool waiting;
  int quietUntil;
  int at;
};

struct Case {
  std::string name;
  std::size_t lines;
  std::vector<Report> reports;
  std::vector<int> holds;   // the ends asked for, ms after t0, in order
  int shortestWait = 1500;  // what a request may wait at the least
};

TEST(LineReadiness, HoldsTheBrokerUntilTheFirstLineCanSend) {
  const std::vector<Case> cases = {
      {"a quiet line holds until its quiet time ends", 1, {{0, true, 60, 0}}, {60}},
      {"a line whose quiet time is over holds nothing", 1, {{0, true, 60, 60}}, {}},
      {"a busy line holds nothing", 1, {{0, false, 0, 0}}, {}},
      {"the first quiet time to end is the hold's end",
       2,
       {{0, true, 60, 0}, {1, true, 30, 5}},
       {60, 30}},
      {"a busy line does not stop the others' hold", 2, {{0, false, 0, 0}, {1, true, 30, 0}}, {30}},
      {"a line that can send ends the hold at once",
       2,
       {{0, true, 60, 0}, {1, false, 0, 1}, {1, true, 0, 10}},
       {60, 10}},
      {"a line taking a request ends a hold that is over without a call",
       1,
       {{0, true, 60, 0}, {0, false, 0, 61}},
       {60}},
      {"the same hold again is not asked for twice",
       2,
       {{0, true, 60, 0}, {1, false, 0, 1}, {1, true, 90, 2}},
       {60}},
      {"every line busy ends the hold at once", 1, {{0, true, 60, 0}, {0, false, 0, 5}}, {60, 5}},
      {"a quiet time longer than half the shortest wait holds nothing",
       1,
       {{0, true, 501, 0}},
       {},
       1000},
      {"a quiet time up to half the shortest wait holds", 1, {{0, true, 500, 0}}, {500}, 1000},
      {"a hold in force is not made longer",
       2,
       {{0, true, 60, 0}, {1, true, 90, 1}, {0, false, 0, 2}},
       {60}},
      {"a hold in force is made shorter",
       2,
       {{0, true, 60, 0}, {1, false, 0, 1}, {1, true, 30, 2}},
       {60, 30}},
  };
  for (const Case& c : cases) {
    std::vector<int> holds;
    LineReadiness readiness(
        c.lines, std::chrono::milliseconds(c.shortestWait),
        [&](Clock::time_point until) { holds.push_back(static_cast<int>((until - t0) / 1ms)); });
    for (const Report& report : c.reports) {
      Clock::time_point at = t0 + std::chrono::milliseconds(report.at);
      if (report.waiting) {
        readiness.waiting(report.line, t0 + std::chrono::milliseconds(report.quietUntil), at);
      } else {
        readiness.busy(report.line, at);
      }
    }
    // The whole sequence is compared, so a superfluous call fails a case just as a missing one
    // does.
    EXPECT_EQ(holds, c.holds) << c.name;
  }
}

}  // namespace
}  // namespace quillmar::busgw
