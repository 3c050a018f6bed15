#include "app/poll_selection.h"

#include <fmt/format.h>

namespace quillmar {

namespace {

constexpr std::chrono::seconds kDebugInterval{5};

Result<PollSelection> selectDebugPoll(const Config& config) {
  for (const DeviceConfig& device : config.Devices) {
    if (device.SlaveAddress != 1 || device.Registers.empty()) continue;
    DeviceConfig only = device;
    only.Registers.resize(1);
    PollSelection selection;
    selection.debugLine =
        fmt::format("debug mode: polling {}/{} every 5s", only.Name, only.Registers.front().Name);
    selection.devices.push_back(std::move(only));
    selection.interval = kDebugInterval;
    return selection;
  }
  return Error("debug mode: no device at slave address 1 has registers to poll");
}

}  // namespace

Result<PollSelection> selectPoll(const Config& config, bool debugMode) {
  if (debugMode) return selectDebugPoll(config);
  if (config.SampleRate < 1 || config.SampleRate > kMaxSampleRateSeconds) {
    return Error(fmt::format("invalid sample_rate {}: must be from 1 to {} seconds",
                             config.SampleRate, kMaxSampleRateSeconds));
  }
  PollSelection selection;
  selection.devices = config.Devices;
  selection.interval = std::chrono::seconds(config.SampleRate);
  return selection;
}

}  // namespace quillmar
