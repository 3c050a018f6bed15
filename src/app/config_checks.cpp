#include "app/config_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/text.h"
#include "modbus/topics.h"

namespace quillmar {
namespace {

constexpr int64_t kLowestSlave = 1;
constexpr int64_t kHighestSlave = 247;  // 248-255 are reserved
constexpr int kMaxRegistersPerRead = 125;

// What keeps `text` from being one level of a topic; nullopt when nothing does.
std::optional<std::string> notATopicLevel(std::string_view text) {
  for (char c : {'/', '+', '#'}) {
    if (text.find(c) != std::string_view::npos) return fmt::format("holds '{}'", c);
  }
  if (text.find('\0') != std::string_view::npos) return "holds a NUL character";
  return std::nullopt;
}

std::optional<std::string> deviceProblem(const DeviceConfig& device, std::string_view topicPrefix) {
  if (device.SlaveAddress < kLowestSlave || device.SlaveAddress > kHighestSlave) {
    return fmt::format("slave address {} is outside {}-{}", device.SlaveAddress, kLowestSlave,
                       kHighestSlave);
  }
  if (device.Segment.empty()) return "the segment is empty";
  if (auto problem = notATopicLevel(device.Segment)) {
    return fmt::format("segment \"{}\" {}", device.Segment, *problem);
  }
  // Answers come one level deeper, on PREFIX/SEGMENT/rx/0xSS: with a segment
  // "rx" its request echo would read as an answer of another segment, and its
  // answers could never meet the requests they answer.
  if (device.Segment == kAnswerLevel) {
    return "segment \"rx\" is the level that marks an answer topic";
  }
  // PREFIX/SEGMENT/0xSS
  if (topicPrefix.size() + 1 + device.Segment.size() + 5 > kMaxTopicBytes) {
    return fmt::format("its request topic would be longer than {} bytes", kMaxTopicBytes);
  }
  return std::nullopt;
}

std::optional<std::string> entryProblem(const Register& entry) {
  if (entry.Name.empty()) return "the name is empty";
  if (entry.Type != "input") return std::nullopt;  // skipped at every cycle, with its own line
  if (entry.Count < 1 || entry.Count > kMaxRegistersPerRead) {
    return fmt::format("count {} is outside 1-{}", entry.Count, kMaxRegistersPerRead);
  }
  if (entry.Address + entry.Count > 65536) {
    return fmt::format("address {} plus count {} runs past register 65535", entry.Address,
                       entry.Count);
  }
  return std::nullopt;
}

// How a line names what it skips: by name, or by place when the name is empty.
std::string deviceLabel(const DeviceConfig& device, size_t index) {
  return device.Name.empty() ? fmt::format("devices[{}]", index) : device.Name;
}

bool hasInputEntry(const std::vector<DeviceConfig>& devices) {
  return std::any_of(devices.begin(), devices.end(), [](const DeviceConfig& device) {
    return std::any_of(device.Registers.begin(), device.Registers.end(),
                       [](const Register& entry) { return entry.Type == "input"; });
  });
}

}  // namespace

Status checkTopicPrefix(std::string_view topicPrefix) {
  std::optional<std::string> problem;
  if (topicPrefix.find('\0') != std::string_view::npos) {
    problem = "holds a NUL character";
  } else if (topicPrefix.find_first_of("+#") != std::string_view::npos) {
    problem = fmt::format("holds '{}', a wildcard no topic may hold",
                          topicPrefix[topicPrefix.find_first_of("+#")]);
  } else if (topicPrefix.size() + 2 > kMaxTopicBytes) {  // and "/#" for the subscription
    problem = fmt::format("is longer than a topic may be ({} bytes)", kMaxTopicBytes);
  }
  if (!problem) return {};
  return Error(
      fmt::format("invalid topic_prefix \"{}\": {}", shortened(topicPrefix, 64), *problem));
}

DeviceCheck checkDevices(const std::vector<DeviceConfig>& devices, std::string_view topicPrefix) {
  DeviceCheck check;
  for (size_t d = 0; d < devices.size(); ++d) {
    const DeviceConfig& device = devices[d];
    std::string label = deviceLabel(device, d);
    if (device.Name.empty()) {
      check.skipped.push_back(fmt::format("skipping device {}: the name is empty", label));
      continue;
    }
    if (auto problem = deviceProblem(device, topicPrefix)) {
      check.skipped.push_back(fmt::format("skipping device {}: {}", label, *problem));
      continue;
    }
    DeviceConfig kept = device;
    kept.Registers.clear();
    for (size_t r = 0; r < device.Registers.size(); ++r) {
      const Register& entry = device.Registers[r];
      if (auto problem = entryProblem(entry)) {
        std::string entryLabel = entry.Name.empty() ? fmt::format("registers[{}]", r) : entry.Name;
        check.skipped.push_back(
            fmt::format("skipping register {}/{}: {}", label, entryLabel, *problem));
        continue;
      }
      kept.Registers.push_back(entry);
    }
    check.devices.push_back(std::move(kept));
  }
  check.nothingLeft = !check.skipped.empty() && !hasInputEntry(check.devices);
  return check;
}

}  // namespace quillmar
