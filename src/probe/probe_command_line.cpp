#include "probe/probe_command_line.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "log/log.h"
#include "process/command_line.h"

namespace quillmar {
namespace {

constexpr CommandLineOptions kProbeOptions{.debugOption = false};
// The longest wait a flag may ask for: more says nothing a user would wait for.
constexpr std::chrono::milliseconds kLongestWait{60'000};

ProbeCommandLine failed(std::string message, std::string_view programName) {
  ProbeCommandLine line;
  line.action = ProbeCommandLine::Action::fail;
  line.stderrText = message + "\n" + probeHelpText(programName);
  line.exitStatus = 2;
  return line;
}

// Decimal, or hexadecimal after "0x", within [min, max].
std::optional<int64_t> parseNumber(std::string_view text, int64_t min, int64_t max) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < min ||
      value > max) {
    return std::nullopt;
  }
  return value;
}

// A whole number of milliseconds ("300ms") or seconds ("1s", "1.5s").
std::optional<std::chrono::milliseconds> parseWait(std::string_view text) {
  double scale = 1;
  if (text.ends_with("ms")) {
    text.remove_suffix(2);
  } else if (text.ends_with("s")) {
    text.remove_suffix(1);
    scale = 1000;
  } else {
    return std::nullopt;
  }
  double amount = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), amount);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  double ms = amount * scale;
  if (!(ms >= 1 && ms <= static_cast<double>(kLongestWait.count()))) return std::nullopt;
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

// Splits a command's arguments into its flags and its positional arguments.
struct CommandArgs {
  std::vector<std::string> positional;
  bool holding = false;
  std::optional<std::string> wait;
  std::optional<std::string> error;
};

CommandArgs splitCommandArgs(const std::vector<std::string>& args, std::size_t from) {
  CommandArgs out;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      out.positional.push_back(arg);
      continue;
    }
    std::string_view name(arg);
    name.remove_prefix(name.starts_with("--") ? 2 : 1);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (name == "holding" && !value) {
      out.holding = true;
    } else if (name == "wait") {
      if (!value && i + 1 < args.size()) value = args[++i];
      if (!value) {
        out.error = "flag needs an argument: -wait";
        return out;
      }
      out.wait = std::move(value);
    } else {
      out.error = fmt::format("flag provided but not defined: {}", escapeControl(arg));
      return out;
    }
  }
  return out;
}

}  // namespace

std::string probeHelpText(std::string_view programName) {
  std::string options = helpText(programName, kProbeOptions);
  // The options' lines after quillmar's "Usage of" line.
  std::string optionLines = options.substr(options.find('\n') + 1);
  return fmt::format(
      "Usage of {0}:\n"
      "  {0} [-c FILE] check\n"
      "    \tOne cycle over every configured device and entry, with the reasons for\n"
      "    \tevery missing answer; writes nothing to the store but checks that it\n"
      "    \twould accept the writes. Exit status 0 when every entry answered and\n"
      "    \tthe store accepts writes.\n"
      "  {0} [-c FILE] read SEGMENT SLAVE ADDRESS COUNT [-holding] [-wait DURATION]\n"
      "    \tOne request; the frames in hexadecimal and the answer decoded as every\n"
      "    \tdata type and swap. Exit status 0 when the meter answered with data.\n"
      "  {0} [-c FILE] scan SEGMENT [FIRST-LAST] [-wait DURATION]\n"
      "    \tAsks each slave address (default 1-247) for two input registers at 0\n"
      "    \tand prints one line per address that answered. Exit status 0 when one did.\n"
      "{1}"
      "  -holding\n"
      "    \tread: holding registers (function 0x03) instead of input registers\n"
      "  -wait duration\n"
      "    \tread and scan: the wait for each answer, as 300ms or 1.5s (default: read\n"
      "    \t2s, scan 300ms)\n",
      programName, optionLines);
}

ProbeCommandLine parseProbeCommandLine(const std::vector<std::string>& args) {
  std::string_view programName = args.empty() ? std::string_view() : std::string_view(args[0]);
  CommandLine options = parseCommandLine(args, kProbeOptions);
  if (options.action == CommandLine::Action::fail) return failed(options.message, programName);
  ProbeCommandLine line;
  if (options.action == CommandLine::Action::help ||
      (options.nextArg < args.size() && args[options.nextArg] == "help")) {
    line.action = ProbeCommandLine::Action::help;
    line.stderrText = probeHelpText(programName);
    return line;
  }
  line.configPath = options.configPath;
  if (options.nextArg >= args.size()) return failed("no command given", programName);

  const std::string& command = args[options.nextArg];
  CommandArgs rest = splitCommandArgs(args, options.nextArg + 1);
  if (rest.error) return failed(*rest.error, programName);
  const std::vector<std::string>& pos = rest.positional;
  if (rest.wait) {
    std::optional<std::chrono::milliseconds> wait = parseWait(*rest.wait);
    if (!wait) {
      return failed(fmt::format("invalid wait \"{}\" for -wait: 1ms to 60s, as 300ms or 1.5s",
                                escapeControl(*rest.wait)),
                    programName);
    }
    line.wait = *wait;
  }
  auto flagOnlyFor = [&](bool given, std::string_view flag, std::string_view commands) {
    return given ? std::optional<std::string>(
                       fmt::format("-{} belongs to {}, not to {}", flag, commands, command))
                 : std::nullopt;
  };

  if (command == "check") {
    line.command = ProbeCommandLine::Command::check;
    if (auto error = flagOnlyFor(rest.holding, "holding", "read"))
      return failed(*error, programName);
    if (auto error = flagOnlyFor(rest.wait.has_value(), "wait", "read and scan")) {
      return failed(*error, programName);
    }
    if (!pos.empty()) return failed("check takes no arguments", programName);
    return line;
  }
  if (command == "read") {
    line.command = ProbeCommandLine::Command::read;
    if (pos.size() != 4) {
      return failed("read needs SEGMENT SLAVE ADDRESS COUNT", programName);
    }
    std::optional<int64_t> slave = parseNumber(pos[1], 1, kHighestSlave);
    std::optional<int64_t> address = parseNumber(pos[2], 0, 65535);
    std::optional<int64_t> count = parseNumber(pos[3], 1, kMostRegistersPerRead);
    if (!slave)
      return failed(
          fmt::format("invalid SLAVE \"{}\": 1 to {}", escapeControl(pos[1]), kHighestSlave),
          programName);
    if (!address) {
      return failed(fmt::format("invalid ADDRESS \"{}\": 0 to 65535", escapeControl(pos[2])),
                    programName);
    }
    if (!count)
      return failed(fmt::format("invalid COUNT \"{}\": 1 to {}", escapeControl(pos[3]),
                                kMostRegistersPerRead),
                    programName);
    if (*address + *count > 65536) {
      return failed("ADDRESS + COUNT runs past register 65535", programName);
    }
    line.segment = pos[0];
    line.slave = *slave;
    line.address = static_cast<uint16_t>(*address);
    line.count = static_cast<uint16_t>(*count);
    line.holding = rest.holding;
    return line;
  }
  if (command == "scan") {
    line.command = ProbeCommandLine::Command::scan;
    line.wait = rest.wait ? line.wait : kScanWait;
    if (auto error = flagOnlyFor(rest.holding, "holding", "read"))
      return failed(*error, programName);
    if (pos.empty() || pos.size() > 2)
      return failed("scan needs SEGMENT [FIRST-LAST]", programName);
    line.segment = pos[0];
    if (pos.size() == 2) {
      std::string_view range = pos[1];
      auto dash = range.find('-');
      std::optional<int64_t> first = parseNumber(range.substr(0, dash), 1, kHighestSlave);
      std::optional<int64_t> last = dash == std::string_view::npos
                                        ? first
                                        : parseNumber(range.substr(dash + 1), 1, kHighestSlave);
      if (!first || !last || *first > *last) {
        return failed(fmt::format("invalid range \"{}\": FIRST-LAST within 1-{}",
                                  escapeControl(range), kHighestSlave),
                      programName);
      }
      line.first = *first;
      line.last = *last;
    }
    return line;
  }
  return failed(fmt::format("unknown command \"{}\": check, read or scan", escapeControl(command)),
                programName);
}

}  // namespace quillmar
