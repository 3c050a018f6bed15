#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "core/errors.h"

namespace quillmar {

// The largest sample_rate whose interval still fits a signed 64-bit count of
// nanoseconds.
inline constexpr int64_t kMaxSampleRateSeconds = 9223372036;

// What the poller is given: the devices to poll, in order, and the period.
struct PollSelection {
  std::vector<DeviceConfig> devices;
  std::chrono::nanoseconds interval{0};
  // In debug mode, the line to write to the diagnostic log.
  std::optional<std::string> debugLine;
};

// Without debug mode: every configured device, every sample_rate seconds; a
// sample_rate below 1 or above kMaxSampleRateSeconds is an error. In debug
// mode: only the first register of the first device at slave address 1 that
// has registers, every 5 seconds whatever sample_rate says; no such device is
// an error.
Result<PollSelection> selectPoll(const Config& config, bool debugMode);

}  // namespace quillmar
