// Runs the real binary and checks what a user sees when the command line or the
// configuration is wrong: the exact lines on standard error and the exit status,
// and that nothing else happens.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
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

// Runs quillmar with `args`; with `directly`, `args` is the whole command line
// (a shell that sets limits first, say).
Outcome runQuillmar(std::vector<std::string> args, const std::string& workDir = {},
                    bool directly = false) {
  std::vector<std::string> argv;
  if (!directly) argv.push_back(binaryPath("quillmar"));
  argv.insert(argv.end(), args.begin(), args.end());
  auto process =
      Process::start({.argv = argv, .unsetEnv = {"all_proxy", "ALL_PROXY"}, .workDir = workDir});
  EXPECT_TRUE(process.ok());
  if (!process.ok()) return {};
  auto status = (*process)->waitForExit();
  EXPECT_TRUE(status.has_value()) << "quillmar did not exit";
  if (!status) return {(*process)->stop(), (*process)->readStdout(), (*process)->readStderr()};
  return {*status, (*process)->readStdout(), (*process)->readStderr()};
}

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
    EXPECT_EQ(run.err, c.message + "\n" + helpText()) << c.args[0];
  }
}

// The fatal line of the process-wide default logger: date, time, message.
void expectFatalLine(const Outcome& run, const std::string& messagePattern) {
  EXPECT_EQ(run.status, kExit1);
  std::regex line("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " + messagePattern + "\n$");
  EXPECT_TRUE(std::regex_match(run.err, line)) << run.err;
  EXPECT_EQ(run.out, "");
}

TEST(Configuration, UnreadableFilesEndStartUpWithTheFileError) {
  TempDir dir;
  // Opening a FIFO for reading waits for a writer: start-up hung without a line.
  const std::string fifo = dir.file("config.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  expectFatalLine(runQuillmar({"-c", fifo}),
                  "reading config: open " + fifo + ": not a regular file \\(a FIFO\\)");
  expectFatalLine(runQuillmar({"-c", "/dev/zero"}),
                  "reading config: open /dev/zero: not a regular file \\(a character device\\)");
  expectFatalLine(runQuillmar({}, dir.path()),
                  "reading config: open \\./config/config\\.json: no such file or directory");
  expectFatalLine(runQuillmar({"-c="}, dir.path()),
                  "reading config: open : no such file or directory");
  expectFatalLine(runQuillmar({"-c", dir.path()}),
                  "reading config: read " + dir.path() + ": is a directory");
  // -c takes the next argument even when it looks like an option.
  expectFatalLine(runQuillmar({"-c", "-debug"}, dir.path()),
                  "reading config: open -debug: no such file or directory");
  // Parsing stops at the first non-option: the default path is used.
  expectFatalLine(runQuillmar({"run", "-c", "x.json"}, dir.path()),
                  "reading config: open \\./config/config\\.json: no such file or directory");
}

// Files far too big for a configuration: a clear fatal line, never a process
// that eats memory until the kernel kills it.
TEST(Configuration, HostileFilesEndStartUpWithAFatalLine) {
  TempDir dir;
  const std::string oversized = dir.write("big.json", std::string((4 << 20) + 1, ' '));
  // Within the bound, but millions of values: more memory than the limit below allows.
  std::string manyValues = "{\"devices\": [null";
  while (manyValues.size() < (4 << 20) - 16) manyValues += ",null";
  const std::string crowded = dir.write("crowded.json", manyValues + "]}");

  struct Case {
    std::string path;
    std::string fatalPattern;
    bool underMemoryLimit;
  };
  const std::vector<Case> cases = {
      {oversized, "reading config: read " + oversized + ": file is larger than 4194304 bytes",
       false},
      {crowded, "parsing config: out of memory", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.underMemoryLimit ? " under a memory limit" : ""));
    if (!c.underMemoryLimit) {
      expectFatalLine(runQuillmar({"-c", c.path}), c.fatalPattern);
      continue;
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    continue;  // the sanitizers reserve terabytes of address space up front
#endif
    // qemu-user allocates its 128 MiB translation buffer inside the same limit.
    if (std::getenv("QUILLMAR_TEST_EMULATOR") != nullptr) continue;
    // 128 MiB of address space: plenty for start-up, far too little for the
    // tree of the crowded file.
    Outcome run = runQuillmar({"/bin/sh", "-c", "ulimit -v 131072 && exec \"$@\"", "sh",
                               binaryPath("quillmar"), "-c", c.path},
                              {}, /*directly=*/true);
    expectFatalLine(run, c.fatalPattern);
  }
}

TEST(Configuration, MalformedOrMistypedFilesEndStartUpWithTheDecodingError) {
  TempDir dir;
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
  std::string path = dir.write("config.json", "");
  expectFatalLine(runQuillmar({"-c", path}), "parsing config: unexpected end of JSON input");
}

// The diagnostic log's line: time, source position, message.
const std::string kLogLine = "\\d{2}:\\d{2}:\\d{2} \\S+:\\d+: ";
const std::string kFatalLine = "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ";

TEST(Configuration, ANullFileDecodesAndStartUpStopsAtTheTlsSetUp) {
  TempDir dir;
  std::string path = dir.write("config.json", "null");
  Outcome run = runQuillmar({"-c", path}, dir.path());
  EXPECT_EQ(run.status, kExit1);
  EXPECT_TRUE(std::regex_match(
      run.err,
      std::regex(kLogLine + "config: no devices configured, nothing will be polled\n" + kFatalLine +
                 "TLS setup: reading CA cert: open : no such file or directory\n")))
      << run.err;
}

// A configuration whose TLS files are good, pointing at a port where nothing listens.
class StartUpWithCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = makeTestCerts(dir_.path());
    ASSERT_TRUE(certs.ok()) << certs.error().message();
    certs_ = *certs;
  }

  std::string config(const std::string& extra) {
    return dir_.write(
        "config.json",
        fmt::format(R"({{"broker": "127.0.0.1", "port": {}, "sample_rate": 60,
                        "ca_cert": "{}", "client_cert": "{}", "client_key": "{}",
                        "devices": [{{"slave_address": 1, "name": "m", "segment": "bus1",
                          "registers": [{{"name": "V", "type": "input", "count": 2}}]}}] {}}})",
                    nobody_.port(), certs_.ca.cert, certs_.client.cert, certs_.client.key, extra));
  }

  TempDir dir_;
  TestCerts certs_;
  RefusingPort nobody_;
};

TEST_F(StartUpWithCredentials, AnUnreachableBrokerEndsStartUpWithTheConnectError) {
  expectFatalLine(runQuillmar({"-c", config("")}),
                  "connect: network Error : .*[Cc]onnection refused.*");
}

TEST_F(StartUpWithCredentials, SettingsThatCannotWorkEndStartUpBeforeConnecting) {
  expectFatalLine(runQuillmar({"-c", config(R"(, "sample_rate": 0)")}), ".*sample_rate.*0.*");
  expectFatalLine(runQuillmar({"-c", config(R"(, "devices": [{"slave_address": 2, "name": "m",
                    "segment": "bus1", "registers": [{"name": "V", "type": "input", "count": 2}]}])"),
                               "-debug"}),
                  ".*slave address 1.*");
  // Unlike the two above, an address that does not parse is the client's own error.
  expectFatalLine(runQuillmar({"-c", config(R"(, "port": -1)")}),
                  "connect: no servers defined to connect to");
}

// Started with standard error closed (`2>&-` from an rc script or cron), the
// buffer's file was given descriptor 2 and the fatal line was appended to it
// between its records: every later start refused the file, and its points with it.
TEST_F(StartUpWithCredentials, AClosedStandardErrorNeverBecomesTheBufferFile) {
  const std::string bufferFile = dir_.file("buffer.dat");
  const std::string path = config(
      fmt::format(R"(, "influxdb_buffer_points": 100, "influxdb_buffer_file": "{}")", bufferFile));
  Outcome closed = runQuillmar(
      {"/bin/sh", "-c", "exec \"$@\" 2>&-", "sh", binaryPath("quillmar"), "-c", path}, {},
      /*directly=*/true);
  EXPECT_EQ(closed.status, kExit1);
  EXPECT_EQ(closed.err, "");
  // The file holds only what the buffer wrote, so the next start gets as far
  // as the broker again.
  expectFatalLine(runQuillmar({"-c", path}), "connect: .*[Cc]onnection refused.*");
}

// What can never be answered is said once, at start-up, and left out; the rest
// goes on (here up to the connection attempt, which fails: nothing listens).
TEST_F(StartUpWithCredentials, EntriesThatCanNeverBeAnsweredAreSkippedWithOneLineEach) {
  Outcome run = runQuillmar({"-c", config(R"(, "topic_prefix": "gw", "devices": [
      {"slave_address": 257, "name": "wide", "segment": "bus1",
       "registers": [{"name": "V", "type": "input", "count": 2}]},
      {"slave_address": 1, "name": "house", "segment": "bus1", "registers": [
        {"name": "Block", "type": "input", "count": 200},
        {"name": "V", "type": "input", "count": 2}]}])")});
  EXPECT_EQ(run.status, kExit1);
  const std::string logLine = "\\d{2}:\\d{2}:\\d{2} \\S+: ";
  EXPECT_TRUE(std::regex_match(
      run.err,
      std::regex(logLine + "skipping device wide: slave address 257 is outside 1-247\n" + logLine +
                 "skipping register house/Block: count 200 is outside 1-125\n"
                 "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} connect: .*\n")))
      << run.err;
}

TEST_F(StartUpWithCredentials, NothingLeftToPollOrAPrefixNoBrokerAcceptsEndsStartUp) {
  Outcome nothing = runQuillmar({"-c", config(R"(, "devices": [{"slave_address": 0,
      "name": "broadcast", "segment": "bus1", "registers": [{"name": "V", "type": "input",
      "count": 2}]}])")});
  EXPECT_EQ(nothing.status, kExit1);
  EXPECT_TRUE(std::regex_search(
      nothing.err, std::regex("skipping device broadcast: slave address 0 is outside 1-247\n"
                              "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} nothing left "
                              "to poll: every device or register entry was skipped\n$")))
      << nothing.err;

  expectFatalLine(runQuillmar({"-c", config(R"(, "topic_prefix": "gw/+")")}),
                  "invalid topic_prefix \"gw/\\+\": holds '\\+', a wildcard no topic may hold");
  expectFatalLine(runQuillmar({"-c", config(R"(, "topic_prefix": "gw\u0000")")}),
                  "invalid topic_prefix \"gw\\\\x00\": holds a NUL character");
}

// A misspelt key used to be ignored without a word: "slave_adress" polled the
// broadcast address, "adress" read register 0, "device" polled nothing. Each
// unknown key is still accepted, and named with its place.
TEST_F(StartUpWithCredentials, UnknownKeysAreReportedWithTheirPlace) {
  Outcome run = runQuillmar({"-c", config(R"(, "device": [], "devices": [
      {"slave_adress": 1, "name": "house", "segment": "bus1", "registers": [
        {"name": "V", "type": "input", "adress": 52, "count": 2}]},
      {"slave_address": 2, "name": "pump", "segment": "bus1", "registers": [
        {"name": "A", "type": "input", "count": 2}, {"name": "B", "type": "input", "count": 2},
        {"name": "C", "type": "input", "count": 2},
        {"name": "D", "type": "input", "count": 2, "Unit": "W", "unit\"s": "W"}]}])")});
  EXPECT_EQ(run.status, kExit1);
  EXPECT_TRUE(std::regex_match(
      run.err,
      std::regex(kLogLine + "config: unknown key \"device\"\n" + kLogLine +
                 "config: unknown key \"slave_adress\" in devices\\[0\\]\n" + kLogLine +
                 "config: unknown key \"adress\" in devices\\[0\\]\\.registers\\[0\\]\n" +
                 kLogLine +
                 "config: unknown key \"unit\\\\\"s\" in devices\\[1\\]\\.registers\\[3\\]\n" +
                 kLogLine + "skipping device house: slave address 0 is outside 1-247\n" +
                 kFatalLine + "connect: .*\n")))
      << run.err;
}

// Nothing listens at the broker's port, so a start-up that got as far as
// dialling it would end with the connect error instead.
TEST_F(StartUpWithCredentials, StoreCAFileThatCannotServeEndsStartUpBeforeTheBrokerIsDialled) {
  const std::string missing = dir_.file("no-such-ca.pem");
  const std::string empty = dir_.write("empty-ca.pem", "");
  const auto storeTLS = [](const std::string& caFile) {
    return fmt::format(R"(, "influxdb_host": "localhost", "influxdb_port": 8086,
                          "influxdb_tls": true, "influxdb_ca_cert": "{}")",
                       caFile);
  };
  expectFatalLine(
      runQuillmar({"-c", config(storeTLS(missing))}),
      "InfluxDB TLS setup: reading CA cert: open " + missing + ": no such file or directory");
  expectFatalLine(runQuillmar({"-c", config(storeTLS(empty))}),
                  "InfluxDB TLS setup: " + empty + ": parsing CA cert failed");
  const std::string caWithoutTLS = fmt::format(R"(, "influxdb_ca_cert": "{}")", certs_.ca.cert);
  expectFatalLine(runQuillmar({"-c", config(caWithoutTLS)}),
                  "InfluxDB TLS setup: influxdb_ca_cert is set but influxdb_tls is not true.*");
}

}  // namespace
}  // namespace quillmar::testing
