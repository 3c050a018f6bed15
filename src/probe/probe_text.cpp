#include "probe/probe_text.h"

#include <fmt/format.h>

#include "log/log.h"
#include "modbus/modbus_exception.h"

namespace quillmar {

std::string waitText(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return fmt::format("{} s", wait.count() / 1000);
  return fmt::format("{} ms", wait.count());
}

std::string exceptionText(uint8_t code) {
  std::string_view name = exceptionName(code);
  if (name.empty()) return fmt::format("exception 0x{:02x}", code);
  return fmt::format("exception 0x{:02x} ({})", code, name);
}

std::string whyNoData(const ProbeRequest& request, const ProbeOutcome& outcome,
                      std::chrono::milliseconds wait) {
  switch (outcome.kind) {
    case ProbeOutcome::Kind::timeout:
      return fmt::format("no answer within {} (segment {}, slave {}, request topic {})",
                         waitText(wait), escapeControl(request.segment), request.slave,
                         escapeControl(outcome.requestTopic));
    case ProbeOutcome::Kind::unpaired:
      if (outcome.answer.empty()) {
        return fmt::format("answer that could not be decoded ({})", escapeControl(outcome.why));
      }
      return fmt::format("answer that could not be paired ({}): {}", outcome.why,
                         hexBytes(outcome.answer));
    case ProbeOutcome::Kind::publishFailed:
      return fmt::format("request not sent: {}", outcome.error ? outcome.error->message() : "");
    case ProbeOutcome::Kind::exception:
      return exceptionText(outcome.answer[2]);
    case ProbeOutcome::Kind::data:
      break;
  }
  return "answered";
}

}  // namespace quillmar
