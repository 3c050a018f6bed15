#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>

namespace quillmar {

// What an operator needs at a glance after each cycle (systemctl status shows
// it): when the last cycle began, how many values it read, how many requests
// timed out, and how the last write to the store went.
struct CycleReport {
  std::chrono::system_clock::time_point started{};
  size_t valuesRead = 0;
  size_t timeouts = 0;
  // The last write of the process so far, in this cycle or an earlier one;
  // none before the first.
  std::optional<bool> lastWriteSucceeded;
  // Points that wait for the store, where the writer keeps any.
  std::optional<size_t> pointsWaiting;
};

// "last cycle 14:03:07: 12 values read, 1 time-out, last write ok"; one line.
inline std::string statusText(const CycleReport& report) {
  std::time_t started = std::chrono::system_clock::to_time_t(report.started);
  std::tm local{};
  localtime_r(&started, &local);
  std::string text = fmt::format("last cycle {:02}:{:02}:{:02}: {} {} read, {} time-out{}, ",
                                 local.tm_hour, local.tm_min, local.tm_sec, report.valuesRead,
                                 report.valuesRead == 1 ? "value" : "values", report.timeouts,
                                 report.timeouts == 1 ? "" : "s");
  if (!report.lastWriteSucceeded) {
    text += "nothing written yet";
  } else {
    text += *report.lastWriteSucceeded ? "last write ok" : "last write failed";
  }
  if (report.pointsWaiting) text += fmt::format(", {} points waiting", *report.pointsWaiting);
  return text;
}

}  // namespace quillmar
