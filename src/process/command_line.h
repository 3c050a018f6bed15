#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar {

inline constexpr std::string_view kDefaultConfigPath = "./config/config.json";

// What the command line asks for. parseCommandLine only decides; the entry point
// writes `stderrText` and exits with `exitStatus` unless `action` is run.
struct CommandLine {
  enum class Action {
    run,   // go on with configPath and debugMode
    help,  // help was asked for: the help text, exit status 0
    fail,  // a command-line error: the message, a line break, the help text, exit status 2
  };

  Action action = Action::run;
  std::string configPath{kDefaultConfigPath};
  bool debugMode = false;
  std::string message;     // the failure's message, for Action::fail
  std::string stderrText;  // everything to write to standard error (empty for run)
  int exitStatus = 0;
  // For run: the index of the first argument the options left alone (past a
  // "--"), for a program that takes a command after its options.
  std::size_t nextArg = 1;
};

// What a program's command line offers: the default configuration path, and
// whether -debug is one of its options (quillmar's; the bus gateway has none).
struct CommandLineOptions {
  std::string_view defaultConfigPath = kDefaultConfigPath;
  bool debugOption = true;
};

// Parses the arguments the way the service's two options are written: -c path,
// -c=path, -debug, -debug=false, with one or two leading minus signs; parsing
// stops at the first non-option argument, at "-" and after "--". `args[0]` is
// the program name as invoked, used in the help text.
CommandLine parseCommandLine(const std::vector<std::string>& args,
                             const CommandLineOptions& options = {});
CommandLine parseCommandLine(int argc, const char* const* argv,
                             const CommandLineOptions& options = {});

// The help text, ending in a line feed, for a program invoked as `programName`.
std::string helpText(std::string_view programName, const CommandLineOptions& options = {});

}  // namespace quillmar
