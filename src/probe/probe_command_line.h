#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "modbus/answer_deadline.h"
#include "modbus/modbus_frame.h"

namespace quillmar {

// A scan asks many addresses, most of them empty: a short wait per address.
inline constexpr std::chrono::milliseconds kScanWait{300};

// What quillmar-probe's command line asks for: quillmar's -c option, then one
// command with its arguments and flags.
struct ProbeCommandLine {
  enum class Action { run, help, fail };
  enum class Command { check, read, scan };

  Action action = Action::run;
  std::string stderrText;  // for help and fail: everything to write to standard error
  int exitStatus = 0;

  std::string configPath;
  Command command = Command::check;
  // read and scan
  std::string segment;
  // read
  int64_t slave = 0;
  uint16_t address = 0;
  uint16_t count = 0;
  bool holding = false;
  // scan: the slave addresses to ask, in order
  int64_t first = 1;
  int64_t last = kHighestSlave;
  // read and scan: the wait for each answer, by default as long as quillmar waits
  std::chrono::milliseconds wait = kAnswerDeadline;
};

// `args[0]` is the program name as invoked. A command's flags (-holding,
// -wait DURATION) may stand anywhere after the command.
ProbeCommandLine parseProbeCommandLine(const std::vector<std::string>& args);

std::string probeHelpText(std::string_view programName);

}  // namespace quillmar
