// quillmar-probe's entry point: the command line, the configuration quillmar
// reads, the broker connection, and the command.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/config_checks.h"
#include "core/file_io.h"
#include "log/log.h"
#include "probe/bus_link.h"
#include "probe/commands.h"
#include "probe/probe_command_line.h"
#include "process/standard_descriptors.h"

namespace quillmar {
namespace {

// A segment or slave given on the command line that quillmar would refuse in
// its configuration is refused here too, as a command-line error.
std::optional<std::string> unusableTarget(const ProbeCommandLine& line, const Config& cfg) {
  DeviceConfig target{line.command == ProbeCommandLine::Command::scan ? line.first : line.slave,
                      "probe",
                      line.segment,
                      {}};
  DeviceCheck check = checkDevices({target}, cfg.TopicPrefix);
  if (check.skipped.empty()) return std::nullopt;
  // "skipping device probe: REASON": the reason is the command line's.
  std::string_view reason = check.skipped.front();
  reason.remove_prefix(std::min(reason.size(), reason.find(": ") + 2));
  return fmt::format("invalid SEGMENT: {}", reason);
}

int run(int argc, char** argv) {
  if (Status standard = openMissingStandardDescriptors(); !standard) {
    fatalf("{}", standard.error().message());
  }
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  ProbeCommandLine line = parseProbeCommandLine(args);
  if (line.action != ProbeCommandLine::Action::run) {
    writeWhole(2, line.stderrText);
    return line.exitStatus;
  }

  auto bytes = readWholeFile(line.configPath, kMaxInputFileBytes);
  if (!bytes) fatalf("reading config: {}", bytes.error().message());
  std::vector<std::string> unknownKeys;
  auto decoded = decodeConfig(*bytes, &unknownKeys);
  if (!decoded) fatalf("parsing config: {}", decoded.error().message());
  for (const std::string& key : unknownKeys) logger.warnf("{}", key);
  const Config cfg = std::move(decoded).value();
  if (Status prefix = checkTopicPrefix(cfg.TopicPrefix); !prefix) {
    fatalf("{}", prefix.error().message());
  }
  if (line.command != ProbeCommandLine::Command::check) {
    if (auto unusable = unusableTarget(line, cfg)) {
      writeWhole(2, *unusable + "\n" + probeHelpText(args[0]));
      return 2;
    }
  }

  auto bus = BusLink::open(cfg);
  if (!bus) fatalf("{}", bus.error().message());
  ProbeOutput output{[](std::string_view text) { writeWhole(1, text); },
                     [](std::string_view text) { writeWhole(2, text); }, ::isatty(2) == 1};
  int status = 1;
  switch (line.command) {
    case ProbeCommandLine::Command::check:
      status = runCheck(cfg, **bus, output);
      break;
    case ProbeCommandLine::Command::read:
      status = runRead(line, **bus, output);
      break;
    case ProbeCommandLine::Command::scan:
      status = runScan(line, **bus, output);
      break;
  }
  bus->reset();
  return status;
}

}  // namespace
}  // namespace quillmar

int main(int argc, char** argv) {
  try {
    return quillmar::run(argc, argv);
  } catch (const std::bad_alloc&) {
    quillmar::fatalf("out of memory");
  }
}
