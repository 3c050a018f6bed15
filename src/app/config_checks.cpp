#include "app/config_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "core/text.h"
#include "modbus/meter_maps.h"
#include "modbus/modbus_frame.h"
#include "modbus/topics.h"

namespace quillmar {
namespace {

constexpr int64_t kLowestSlave = 1;
constexpr int64_t kHighestPort = 65535;

// A port that can be dialled; 0 is what an absent key leaves.
Status checkPort(std::string_view key, int64_t port, std::string_view whose) {
  if (port >= 1 && port <= kHighestPort) return {};
  const std::string rule = fmt::format("it must be {}, from 1 to {}", whose, kHighestPort);
  if (port == 0) return Error(fmt::format("\"{}\" is missing (or 0): {}", key, rule));
  return Error(fmt::format("invalid {} {}: {}", key, port, rule));
}

// "https://influx.lan" would become http://https://influx.lan:8086. Only the
// scheme is shown: the rest of a URL can hold a user name and password.
Status checkStoreHost(std::string_view host) {
  const size_t schemeEnd = host.find("://");
  if (schemeEnd == std::string_view::npos) return {};
  return Error(
      fmt::format("invalid influxdb_host \"{}://...\": give the host alone, without a scheme, "
                  "and set \"influxdb_tls\" to true for https",
                  shortened(host.substr(0, schemeEnd), 16)));
}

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
  if (!readFunction(entry)) return std::nullopt;  // skipped at every cycle, with its own line
  if (entry.Count < 1 || entry.Count > kMostRegistersPerRead) {
    return fmt::format("count {} is outside 1-{}", entry.Count, kMostRegistersPerRead);
  }
  if (entry.Address + entry.Count > 65536) {
    return fmt::format("address {} plus count {} runs past register 65535", entry.Address,
                       entry.Count);
  }
  Result<ValueLayout> layout = valueLayout(entry);
  if (!layout) return layout.error().message();
  // Without the keys a block keeps the old rule: as many floats as fit.
  int width = registerWidth(layout->type);
  if (layout->explicitLayout && entry.Count % width != 0) {
    return fmt::format("data_type {} takes {} registers a value: count {} is not a multiple",
                       quotedForLog(dataTypeName(layout->type)), width, entry.Count);
  }
  return std::nullopt;
}

// What a device of `model` without register entries reads every cycle.
std::vector<Register> presetEntries(const MeterModel& model) {
  std::vector<Register> entries;
  for (const PresetBlock& block : model.preset) {
    Register entry;
    entry.Name = fmt::format("{} registers {}-{}", model.name, block.address,
                             block.address + block.count - 1);
    entry.Type = "input";
    entry.Address = block.address;
    entry.Count = block.count;
    entry.Preset = true;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// How a line names what it skips: by name, or by place when the name is empty.
std::string deviceLabel(const DeviceConfig& device, size_t index) {
  return device.Name.empty() ? fmt::format("devices[{}]", index) : device.Name;
}

// Where a device is wired, for a line that must tell two of one name apart.
std::string placeOf(const DeviceConfig& device) {
  return fmt::format("segment {}, slave {}", device.Segment, device.SlaveAddress);
}

bool hasReadEntry(const std::vector<DeviceConfig>& devices) {
  return std::any_of(devices.begin(), devices.end(), [](const DeviceConfig& device) {
    return std::any_of(device.Registers.begin(), device.Registers.end(),
                       [](const Register& entry) { return readFunction(entry).has_value(); });
  });
}

}  // namespace

Status checkTopicPrefix(std::string_view topicPrefix) {
  if (topicPrefix.empty()) {
    return Error(
        "\"topic_prefix\" is missing (or empty): it must be the first level of the "
        "gateway's topics");
  }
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

Status checkRequiredSettings(const Config& cfg) {
  if (Status port = checkPort("port", cfg.Port, "the port of the broker's TLS listener"); !port) {
    return port;
  }
  if (Status prefix = checkTopicPrefix(cfg.TopicPrefix); !prefix) return prefix;
  if (Status host = checkStoreHost(cfg.InfluxHost); !host) return host;
  return checkPort("influxdb_port", cfg.InfluxPort, "the port of the InfluxDB HTTP API");
}

std::vector<std::string> settingWarnings(const Config& cfg) {
  std::vector<std::string> lines;
  for (const auto& [key, value] :
       {std::pair{"influxdb_token", &cfg.InfluxToken}, std::pair{"influxdb_org", &cfg.InfluxOrg},
        std::pair{"influxdb_bucket", &cfg.InfluxBucket}}) {
    if (!value->empty()) continue;
    lines.push_back(
        fmt::format("config: \"{}\" is empty: InfluxDB 2 refuses every write without it "
                    "(VictoriaMetrics needs none)",
                    key));
  }
  if (cfg.InfluxBufferPoints > 0 && cfg.InfluxBufferFile.empty()) {
    lines.push_back(fmt::format(
        "config: \"influxdb_buffer_file\" is empty: the write buffer's {} points are kept in "
        "memory only, and what it holds is lost when the service stops",
        cfg.InfluxBufferPoints));
  }
  return lines;
}

DeviceCheck checkDevices(const std::vector<DeviceConfig>& devices, std::string_view topicPrefix) {
  DeviceCheck check;
  // The kept devices by name: what a later device of the same name is told.
  std::map<std::string_view, const DeviceConfig*> named;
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
    // An unknown model leaves its device out before it can claim its name.
    const MeterModel* model = device.Meter.empty() ? nullptr : findMeterModel(device.Meter);
    if (!device.Meter.empty() && !model) {
      check.skipped.push_back(fmt::format("skipping device {}: unknown meter \"{}\" (known: {})",
                                          label, shortened(device.Meter, 64), knownMeterModels()));
      continue;
    }
    if (auto earlier = named.find(device.Name); earlier != named.end()) {
      check.skipped.push_back(fmt::format(
          "skipping device {} ({}): the device {} ({}) has that name already, and the store "
          "would keep only one of their points",
          label, placeOf(device), label, placeOf(*earlier->second)));
      continue;
    }
    named.emplace(device.Name, &device);
    // Copied without its entries, which are copied one by one as they pass:
    // a copy of them all would be thrown away at once, and with many entries
    // it is what the heap's high-water mark at start-up is made of.
    DeviceConfig kept{device.SlaveAddress, device.Name, device.Segment, {}, device.Meter};
    kept.Registers.reserve(device.Registers.size());
    if (model && device.Registers.empty()) kept.Registers = presetEntries(*model);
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
  check.nothingLeft = !check.skipped.empty() && !hasReadEntry(check.devices);
  return check;
}

}  // namespace quillmar
