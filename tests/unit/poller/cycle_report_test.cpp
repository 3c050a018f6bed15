/*
 * Compares the one-line status text with reports whose start is a fixed local time of day, so the
 * expected text holds on any date.
 */
#include "poller/cycle_report.h"

#include <gtest/gtest.h>

#include <ctime>

namespace quillmar {
namespace {

// 14:03:07 local time today.
std::chrono::system_clock::time_point localTime(int hour, int minute, int second) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // Lets mktime work out whether daylight saving applies at the new time; the flag taken over from
  // now could be wrong by an hour on a day of change.
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

TEST(StatusText, OneLineWithTheLastCycleAtAGlance) {
  struct Case {
    CycleReport report;
    const char* text;
  };
  const auto at = localTime(14, 3, 7);
  // Only a count of 1 takes the singular, and 0 the plural.
  const Case cases[] = {
      {{at, 12, 1, true, std::nullopt},
       "last cycle 14:03:07: 12 values read, 1 time-out, last write ok"},
      {{at, 1, 0, false, std::nullopt},
       "last cycle 14:03:07: 1 value read, 0 time-outs, last write failed"},
      {{at, 0, 3, std::nullopt, std::nullopt},
       "last cycle 14:03:07: 0 values read, 3 time-outs, nothing written yet"},
      {{at, 6, 0, false, 42},
       "last cycle 14:03:07: 6 values read, 0 time-outs, last write failed, 42 points waiting"},
  };
  for (const Case& c : cases) EXPECT_EQ(statusText(c.report), c.text);
}

}  // namespace
}  // namespace quillmar
