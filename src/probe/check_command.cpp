// quillmar-probe check: one cycle as quillmar would poll it, nothing stored.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/config_checks.h"
#include "app/poll_selection.h"
#include "core/text.h"
#include "exchange/response_handler.h"
#include "log/log.h"
#include "modbus/envelope.h"
#include "probe/commands.h"
#include "probe/probe_text.h"
#include "probe/store_check.h"

namespace quillmar {
namespace {

// The reading lines quillmar prints for the answer, made by quillmar's own
// message handler: it is given the request's echo and then the answer, as the
// broker would give them, both under the request's number.
std::vector<std::string> readingLines(handler& messages, std::vector<std::string>& printed,
                                      const ProbeRequest& request, const ProbeOutcome& outcome) {
  static int64_t requestNumber = 0;
  ++requestNumber;
  requestPayload echo;
  echo.Value = bytesToInts(outcome.request);
  echo.Incarnation = requestNumber;
  Result<std::string> echoPayload = marshalRequest(echo);
  if (!echoPayload) return {};
  printed.clear();
  // The handler prints the lines of an awaited answer only, as quillmar's poller awaits it.
  auto awaited = messages.waitForResponse(request.segment, request.slave);
  messages.Handle(mqtt::Message{outcome.requestTopic, std::move(echoPayload).value()});
  messages.Handle(mqtt::Message{outcome.answerTopic, marshalAnswer(outcome.answer, requestNumber)});
  return std::move(printed);
}

}  // namespace

int runCheck(const Config& cfg, BusLink& bus, const ProbeOutput& output) {
  // What quillmar leaves out at start-up, each with its line.
  DeviceCheck check = checkDevices(cfg.Devices, cfg.TopicPrefix);
  for (const std::string& line : check.skipped) output.out(escapeControl(line) + "\n");
  // Each device or entry left out is one failure: a device may stand for
  // entries that its model gives it only once it is kept.
  size_t failed = check.skipped.size();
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

  // quillmar's handler, made from the devices quillmar keeps, as quillmar makes it.
  std::vector<std::string> printed;
  handler messages(polled, [&printed](std::string_view line) { printed.emplace_back(line); });
  std::vector<std::string> segments;
  for (const DeviceConfig& device : devices) {
    if (std::find(segments.begin(), segments.end(), device.Segment) == segments.end()) {
      segments.push_back(device.Segment);
    }
    for (const Register& entry : device.Registers) {
      const std::string what = escapeControl(device.Name + "/" + entry.Name);
      std::optional<uint8_t> function = readFunction(entry);
      if (!function) {
        output.out(fmt::format("{}: type {} is not read\n", what,
                               escapeControl(quotedForLog(shortened(entry.Type)))));
        ++failed;
        continue;
      }
      ProbeRequest request{device.Segment, device.SlaveAddress, *function, entry.Address,
                           entry.Count};
      ProbeOutcome outcome = bus.ask(request, kAnswerDeadline);
      if (outcome.kind != ProbeOutcome::Kind::data) {
        output.out(fmt::format("{}: {}\n", what, whyNoData(request, outcome, kAnswerDeadline)));
        ++failed;
        continue;
      }
      ++answered;
      std::vector<std::string> lines = readingLines(messages, printed, request, outcome);
      if (lines.empty()) {
        output.out(fmt::format("{}: answered with {} data bytes, no whole value\n", what,
                               outcome.answer[2]));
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
