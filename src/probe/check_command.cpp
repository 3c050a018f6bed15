// quillmar-probe check: one cycle as quillmar would poll it, nothing stored.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "app/config_checks.h"
#include "app/poll_selection.h"
#include "core/log.h"
#include "exchange/labels.h"
#include "exchange/reading_line.h"
#include "exchange/response_handler.h"
#include "modbus/modbus_frame.h"
#include "probe/commands.h"
#include "probe/probe_text.h"
#include "probe/store_check.h"

namespace quillmar {
namespace {

size_t entriesOf(const std::vector<DeviceConfig>& devices) {
  size_t entries = 0;
  for (const DeviceConfig& device : devices) entries += device.Registers.size();
  return entries;
}

// The labels quillmar gives each meter's values: of two devices with the same
// segment and slave, the later one's entries.
std::map<SlaveKey, RegisterIndex> registerIndexes(const std::vector<DeviceConfig>& devices) {
  std::map<SlaveKey, RegisterIndex> indexes;
  for (const DeviceConfig& device : devices) {
    RegisterIndex index;
    for (const Register& reg : device.Registers) index[reg.Address] = reg;
    indexes[SlaveKey{device.Segment, device.SlaveAddress}] = std::move(index);
  }
  return indexes;
}

std::string deviceName(const DeviceConfig& device) {
  if (!device.Name.empty()) return device.Name;
  return fmt::format("slave-0x{:02X}", device.SlaveAddress);
}

// The reading lines quillmar prints for the answer: one value per four data
// bytes, each labelled by its own address.
std::vector<std::string> readingLines(const DeviceConfig& device, const Register& entry,
                                      std::span<const uint8_t> data, const RegisterIndex& regs) {
  std::string timeStamp = localTimeOfDay();
  std::vector<std::string> lines;
  for (size_t k = 0; 4 * k + 4 <= data.size(); ++k) {
    float raw = decodeFloat32(data.subspan(4 * k, 4));
    auto addr = static_cast<uint16_t>(entry.Address + 2 * k);
    LabelledValue labelled = labelAndScale(raw, addr, regs);
    Reading reading{std::move(labelled.name), labelled.value, std::move(labelled.unit)};
    lines.push_back(formatReadingLine(timeStamp, deviceName(device), reading));
  }
  return lines;
}

}  // namespace

int runCheck(const Config& cfg, BusLink& bus, const ProbeOutput& output) {
  // What quillmar leaves out at start-up, each with its line.
  DeviceCheck check = checkDevices(cfg.Devices, cfg.TopicPrefix);
  for (const std::string& line : check.skipped) output.out(escapeControl(line) + "\n");
  size_t failed = entriesOf(cfg.Devices) - entriesOf(check.devices);
  size_t answered = 0;

  Config polled = cfg;
  polled.Devices = std::move(check.devices);
  std::vector<DeviceConfig> devices = polled.Devices;
  if (auto selection = selectPoll(polled, false); !selection) {
    output.out(fmt::format("config: {}\n", selection.error().message()));
    ++failed;
  } else {
    devices = std::move(selection->devices);
  }

  const std::map<SlaveKey, RegisterIndex> indexes = registerIndexes(cfg.Devices);
  std::vector<std::string> segments;
  for (const DeviceConfig& device : devices) {
    if (std::find(segments.begin(), segments.end(), device.Segment) == segments.end()) {
      segments.push_back(device.Segment);
    }
    const RegisterIndex& regs = indexes.at(SlaveKey{device.Segment, device.SlaveAddress});
    for (const Register& entry : device.Registers) {
      const std::string what = escapeControl(deviceName(device) + "/" + entry.Name);
      if (entry.Type != "input") {
        output.out(fmt::format("{}: not polled: quillmar reads only input registers\n", what));
        ++failed;
        continue;
      }
      ProbeRequest request{device.Segment, device.SlaveAddress, kReadInputRegisters, entry.Address,
                           entry.Count};
      ProbeOutcome outcome = bus.ask(request, kAnswerWait);
      if (outcome.kind != ProbeOutcome::Kind::data) {
        output.out(fmt::format("{}: {}\n", what, whyNoData(request, outcome, kAnswerWait)));
        ++failed;
        continue;
      }
      ++answered;
      std::span<const uint8_t> data = std::span(outcome.answer).subspan(3, outcome.answer[2]);
      std::vector<std::string> lines = readingLines(device, entry, data, regs);
      if (lines.empty()) {
        output.out(
            fmt::format("{}: answered with {} data bytes, no whole value\n", what, data.size()));
      }
      for (const std::string& line : lines) output.out(line);
    }
  }

  std::string perSegment;
  for (const std::string& segment : segments) {
    perSegment += fmt::format(
        "; segment {}: {}", escapeControl(segment),
        bus.heardFrom(segment) ? "the gateway answered" : "nothing came from the gateway");
  }
  output.out(
      fmt::format("check: {} entries answered, {} failed{}\n", answered, failed, perSegment));

  StoreVerdict store = checkStore(cfg);
  output.out(store.line);
  return failed == 0 && store.accepted ? 0 : 1;
}

}  // namespace quillmar
