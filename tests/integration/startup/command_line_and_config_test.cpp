// Runs the real binary and checks what a user sees when the command line or the
// configuration is wrong: the exact lines on standard error and the exit status,
// and that nothing else happens.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "support/certs.h"
#include "support/paths.h"
#include "support/process.h"

namespace quillmar::testing {
namespace {

struct Outcome {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Prepends the binary's path to `args` and runs the program to its end. Failures to start or to
// exit are recorded with EXPECT, so the calling test goes on and also shows its own mismatches. An
// empty `workDir` is what callers pass when the path they give does not depend on the directory.
Outcome runQuillmar(std::vector<std::string> args, const std::string& workDir = {}) {
  std::vector<std::string> argv{binaryPath("quillmar")};
  argv.insert(argv.end(), args.begin(), args.end());
  // Both spellings of the proxy variable are removed so that a proxy set in the tester's shell
  // cannot influence the run.
  auto process =
      Process::start({.argv = argv, .unsetEnv = {"all_proxy", "ALL_PROXY"}, .workDir = workDir});
  EXPECT_TRUE(process.ok());
  if (!process.ok()) return {};
  auto status = (*process)->waitForExit();
  EXPECT_TRUE(status.has_value()) << "quillmar did not exit";
  // Braced initialisers are evaluated from left to right, so the child is stopped before its
  // output is read. Keep `status` as the first member of Outcome, or that order is lost.
  if (!status) return {(*process)->stop(), (*process)->readStdout(), (*process)->readStderr()};
  return {*status, (*process)->readStdout(), (*process)->readStderr()};
}

// The usage line holds the path the program was started with, so it is built from binaryPath and
// not from a bare name. Tests compare the whole text, including the tabs before each description.
std::string helpText() {
  return "Usage of " + binaryPath("quillmar") +
         ":\n"
         "  -c string\n"
         "    \tPath to config file (default \"./config/config.json\")\n"
         "  -debug\n"
         "    \tPoll only the first register of slave 0x01 every 5 s\n";
}

const ExitStatus kExit0{.exited = true, .code = 0};
const ExitStatus kExit1{.exited = true, .code = 1};
const ExitStatus kExit2{.exited = true, .code = 2};

TEST(CommandLine, HelpIsPrintedWithTheProgramNameAndExitsZero) {
  // One dash and two dashes are equal, and "-help=1" shows that a value attached to the help
  // option does not turn it into an error.
  for (const char* arg : {"-h", "-help", "--h", "--help", "-help=1"}) {
    Outcome run = runQuillmar({arg});
    EXPECT_EQ(run.status, kExit0) << arg;
    EXPECT_EQ(run.err, helpText()) << arg;
    EXPECT_EQ(run.out, "") << arg;
  }
}

TEST(CommandLine, ErrorsArePrintedBeforeTheHelpTextAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each entry breaks a different rule: an unknown name, a name in the wrong case, three dashes,
  // an empty name before "=", a missing value at the end of the line, and a word that is not
  // accepted as a boolean.
  const std::vector<Case> cases = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-DEBUG"}, "flag provided but not defined: -DEBUG"},
      {{"---c"}, "bad flag syntax: ---c"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-c"}, "flag needs an argument: -c"},
      {{"-debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error"},
  };
  for (const Case& c : cases) {
    Outcome run = runQuillmar(c.args);
    EXPECT_EQ(run.status, kExit2) << c.args[0];
    // The comparison is exact, so "---c" must give its one message line and then the full help
    // text, with nothing between or after them.
    EXPECT_EQ(run.err, c.message + "\n" + helpText()) << c.args[0];
  }
}

// The fatal line of the process-wide default logger: date, time, message.
void expectFatalLine(const Outcome& run, const std::string& messagePattern) {
  EXPECT_EQ(run.status, kExit1);
  // The pattern goes in unescaped, so callers escape dots that must match literally. regex_match
  // has to consume all of standard error, and "." does not match a newline here, so even ".+"
  // cannot hide a second line.
  std::regex line("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " + messagePattern + "\n$");
  EXPECT_TRUE(std::regex_match(run.err, line)) << run.err;
  EXPECT_EQ(run.out, "");
}

TEST(Configuration, UnreadableFilesEndStartUpWithTheFileError) {
  TempDir dir;
  // The fresh directory has no config subdirectory, so the default relative path cannot be opened
  // from it.
  expectFatalLine(runQuillmar({}, dir.path()),
                  "reading config: open \\./config/config\\.json: no such file or directory");
  // "-c=" sets an empty path and does not fall back to the default, which is why nothing stands
  // between "open " and the colon.
  expectFatalLine(runQuillmar({"-c="}, dir.path()),
                  "reading config: open : no such file or directory");
  // A directory can be opened but not read, so the message says "read" where the other cases say
  // "open".
  expectFatalLine(runQuillmar({"-c", dir.path()}),
                  "reading config: read " + dir.path() + ": is a directory");
  // -c takes the next argument even when it looks like an option.
  expectFatalLine(runQuillmar({"-c", "-debug"}, dir.path()),
                  "reading config: open -debug: no such file or directory");
  // Parsing stops at the first non-option: the default path is used.
  expectFatalLine(runQuillmar({"run", "-c", "x.json"}, dir.path()),
                  "reading config: open \\./config/config\\.json: no such file or directory");
}

TEST(Configuration, MalformedOrMistypedFilesEndStartUpWithTheDecodingError) {
  TempDir dir;
  // In order: an empty file, an unclosed object, a second value after the first, a string for a
  // number, a fraction for an integer, an address above 65535 (the largest 16-bit value), and an
  // array where an object is expected.
  const std::vector<std::string> bad = {
      "",
      "{\"broker\": \"a\"",
      "{} {}",
      "{\"port\": \"8883\"}",
      "{\"port\": 8883.5}",
      "{\"devices\": [{\"registers\": [{\"address\": 70000}]}]}",
      "[]",
  };
  for (const std::string& content : bad) {
    std::string path = dir.write("config.json", content);
    expectFatalLine(runQuillmar({"-c", path}), "parsing config: .+");
  }
  // The loop accepts any wording after the prefix. The empty file is run again to pin down the
  // exact message.
  std::string path = dir.write("config.json", "");
  expectFatalLine(runQuillmar({"-c", path}), "parsing config: unexpected end of JSON input");
}

TEST(Configuration, ANullFileDecodesAndStartUpStopsAtTheTlsSetUp) {
  TempDir dir;
  // JSON null sets no field, so the CA path stays empty and start-up gets past decoding, failing
  // only when it opens that empty path.
  std::string path = dir.write("config.json", "null");
  expectFatalLine(runQuillmar({"-c", path}, dir.path()),
                  "TLS setup: reading CA cert: open : no such file or directory");
}

// A configuration whose TLS files are good, pointing at a port where nothing listens.
class StartUpWithCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = makeTestCerts(dir_.path());
    ASSERT_TRUE(certs.ok()) << certs.error().message();
    certs_ = *certs;
  }

  // `extra` is pasted in just before the closing brace, so it must be empty or start with a comma.
  // It can repeat an earlier key: with `, "sample_rate": 0` the file holds 60 and then 0, and the
  // tests rely on the later value winning.
  std::string config(const std::string& extra) {
    return dir_.write(
        "config.json",
        fmt::format(R"({{"broker": "127.0.0.1", "port": {}, "sample_rate": 60,
                        "ca_cert": "{}", "client_cert": "{}", "client_key": "{}" {}}})",
                    freeTcpPort(), certs_.ca.cert, certs_.client.cert, certs_.client.key, extra));
  }

  TempDir dir_;
  TestCerts certs_;
};

TEST_F(StartUpWithCredentials, AnUnreachableBrokerEndsStartUpWithTheConnectError) {
  expectFatalLine(runQuillmar({"-c", config("")}),
                  "connect: network Error : .*[Cc]onnection refused.*");
}

// With -debug only slave 1 is polled, but the second configuration defines just slave 2, so there
// is nothing to poll. The broker port is closed in these runs too, so a check made after
// connecting would show the connect error instead.
TEST_F(StartUpWithCredentials, SettingsThatCannotWorkEndStartUpBeforeConnecting) {
  expectFatalLine(runQuillmar({"-c", config(R"(, "sample_rate": 0)")}), ".*sample_rate.*0.*");
  expectFatalLine(runQuillmar({"-c", config(R"(, "devices": [{"slave_address": 2,
                    "registers": [{"type": "input", "count": 2}]}])"),
                               "-debug"}),
                  ".*slave address 1.*");
  // Unlike the two above, an address that does not parse is the client's own error.
  expectFatalLine(runQuillmar({"-c", config(R"(, "port": -1)")}),
                  "connect: no servers defined to connect to");
}

}  // namespace
}  // namespace quillmar::testing
