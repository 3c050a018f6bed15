#include "process/command_line.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "core/text.h"
#include "log/log.h"

namespace quillmar {
namespace {

constexpr std::string_view kPathUsage = "Path to config file";
constexpr std::string_view kDebugUsage = "Poll only the first register of slave 0x01 every 5 s";

// Code points outside ASCII that are shown escaped: controls, spaces other than
// the blank, invisible format characters, line and paragraph separators,
// private-use and non-characters.
bool isHiddenRune(char32_t r) {
  return r < 0xa0 || r == 0xad || (r >= 0x600 && r <= 0x605) || r == 0x61c || r == 0x6dd ||
         r == 0x70f || r == 0x1680 || r == 0x180e || (r >= 0x2000 && r <= 0x200f) ||
         (r >= 0x2028 && r <= 0x202f) || (r >= 0x205f && r <= 0x206f) || r == 0x3000 ||
         (r >= 0xe000 && r <= 0xf8ff) || r == 0xfeff || (r >= 0xfff9 && r <= 0xfffb) ||
         (r & 0xfffe) == 0xfffe || (r >= 0xfdd0 && r <= 0xfdef) || (r >= 0xe0000 && r <= 0xe007f) ||
         r >= 0xf0000;
}

// The %q form: double quotes around the text, a backslash before '"' and '\',
// C escapes for the usual controls, \xNN for other control bytes and invalid
// UTF-8, \uNNNN or \UNNNNNNNN for hidden code points.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      char32_t rune = 0;
      std::size_t length = decodeUtf8(text, i, rune);
      if (length == 0) {
        out += fmt::format("\\x{:02x}", c);
        ++i;
      } else {
        if (!isHiddenRune(rune)) {
          out.append(text.substr(i, length));
        } else if (rune < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<uint32_t>(rune));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<uint32_t>(rune));
        }
        i += length;
      }
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (!appendControlEscape(out, c)) {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out + "\"";
}

std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

CommandLine failed(CommandLine line, std::string message, std::string_view programName,
                   const CommandLineOptions& options) {
  line.action = CommandLine::Action::fail;
  line.stderrText = message + "\n" + helpText(programName, options);
  line.message = std::move(message);
  line.exitStatus = 2;
  return line;
}

}  // namespace

std::string helpText(std::string_view programName, const CommandLineOptions& options) {
  std::string text = fmt::format("Usage of {}:\n  -c string\n    \t{} (default {})\n", programName,
                                 kPathUsage, quoted(options.defaultConfigPath));
  if (options.debugOption) text += fmt::format("  -debug\n    \t{}\n", kDebugUsage);
  return text;
}

CommandLine parseCommandLine(const std::vector<std::string>& args,
                             const CommandLineOptions& options) {
  CommandLine line;
  line.configPath = std::string(options.defaultConfigPath);
  std::string_view programName = args.empty() ? std::string_view() : std::string_view(args[0]);
  std::size_t next = 1;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {  // consumed; nothing after it is looked at
      ++next;
      break;
    }
    std::string_view rest(arg);
    rest.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (rest.empty() || rest[0] == '-' || rest[0] == '=') {
      return failed(std::move(line), "bad flag syntax: " + arg, programName, options);
    }
    ++next;

    std::string_view name = rest;
    std::optional<std::string_view> value;
    if (std::size_t eq = rest.find('=', 1); eq != std::string_view::npos) {
      name = rest.substr(0, eq);
      value = rest.substr(eq + 1);
    }

    if (name == "debug" && options.debugOption) {
      if (!value) {
        line.debugMode = true;
        continue;
      }
      std::optional<bool> flag = parseBool(*value);
      if (!flag) {
        return failed(
            std::move(line),
            fmt::format("invalid boolean value {} for -{}: parse error", quoted(*value), name),
            programName, options);
      }
      line.debugMode = *flag;
    } else if (name == "c") {
      if (!value && next < args.size()) value = args[next++];
      if (!value) {
        return failed(std::move(line), fmt::format("flag needs an argument: -{}", name),
                      programName, options);
      }
      line.configPath = std::string(*value);
    } else if (name == "help" || name == "h") {
      line.action = CommandLine::Action::help;
      line.stderrText = helpText(programName, options);
      line.exitStatus = 0;
      return line;
    } else {
      return failed(std::move(line), fmt::format("flag provided but not defined: -{}", name),
                    programName, options);
    }
  }
  line.nextArg = next;
  return line;
}

CommandLine parseCommandLine(int argc, const char* const* argv, const CommandLineOptions& options) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return parseCommandLine(args, options);
}

}  // namespace quillmar
