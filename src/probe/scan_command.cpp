// quillmar-probe scan: which slave addresses of a segment answer.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "modbus/modbus_frame.h"
#include "probe/commands.h"
#include "probe/probe_text.h"

namespace quillmar {
namespace {

// Two registers at 0: every SDM630 answers them (L1 Voltage), and any meter
// that is there answers them with data or with an exception.
constexpr uint16_t kScanAddress = 0;
constexpr uint16_t kScanCount = 2;

}  // namespace

int runScan(const ProbeCommandLine& line, BusLink& bus, const ProbeOutput& output) {
  std::vector<int64_t> answered;
  const int64_t total = line.last - line.first + 1;
  for (int64_t slave = line.first; slave <= line.last; ++slave) {
    if (output.progress) {
      output.err(fmt::format("\rscanning {}: slave {} ({} of {})\x1b[K",
                             escapeControl(line.segment), slave, slave - line.first + 1, total));
    }
    ProbeRequest request{line.segment, slave, kReadInputRegisters, kScanAddress, kScanCount};
    ProbeOutcome outcome = bus.ask(request, line.wait);
    std::string what;
    switch (outcome.kind) {
      case ProbeOutcome::Kind::data:
        what = fmt::format("data {}", hexBytes(outcome.answer));
        break;
      case ProbeOutcome::Kind::exception:
        what = exceptionText(outcome.answer[2]);
        break;
      case ProbeOutcome::Kind::unpaired:
        what = whyNoData(request, outcome, line.wait);
        break;
      case ProbeOutcome::Kind::timeout:
        continue;
      case ProbeOutcome::Kind::publishFailed:
        if (output.progress) output.err("\r\x1b[K");
        output.err(fmt::format("scan {}: {}\n", escapeControl(line.segment),
                               whyNoData(request, outcome, line.wait)));
        return 1;
    }
    answered.push_back(slave);
    if (output.progress) output.err("\r\x1b[K");
    output.out(fmt::format("{} {}\n", slave, what));
  }
  if (output.progress) output.err("\r\x1b[K");
  std::string which =
      answered.empty() ? std::string() : fmt::format(": {}", fmt::join(answered, " "));
  output.err(fmt::format("scan {}: {} of {} addresses answered{}\n", escapeControl(line.segment),
                         answered.size(), total, which));
  return answered.empty() ? 1 : 0;
}

}  // namespace quillmar
