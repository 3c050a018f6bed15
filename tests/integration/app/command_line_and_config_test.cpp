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

TEST(Configuration, ANullFileDecodesAndStartUpStopsAtTheFirstSettingLeftOut) {
  TempDir dir;
  std::string path = dir.write("config.json", "null");
  expectFatalLine(runQuillmar({"-c", path}, dir.path()),
                  "\"port\" is missing \\(or 0\\): it must be the port of the broker's TLS "
                  "listener, from 1 to 65535");
}

// A configuration whose TLS files are good, pointing at a port where nothing listens.
class StartUpWithCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = makeTestCerts(dir_.path());
    ASSERT_TRUE(certs.ok()) << certs.error().message();
    certs_ = *certs;
  }

  // The whole configuration, `extra` appended to its object, and the key
  // `without` left out (a null value would leave the earlier one in force).
  std::string config(const std::string& extra, std::string_view without = {}) {
    const std::vector<std::pair<std::string_view, std::string>> keys = {
        {"broker", "\"127.0.0.1\""},
        {"port", std::to_string(nobody_.port())},
        {"topic_prefix", "\"gw\""},
        {"sample_rate", "60"},
        {"ca_cert", fmt::format("\"{}\"", certs_.ca.cert)},
        {"client_cert", fmt::format("\"{}\"", certs_.client.cert)},
        {"client_key", fmt::format("\"{}\"", certs_.client.key)},
        {"influxdb_host", "\"127.0.0.1\""},
        {"influxdb_port", "8086"},
        {"influxdb_token", "\"t\""},
        {"influxdb_org", "\"home\""},
        {"influxdb_bucket", "\"meters\""},
    };
    std::string text = "{";
    for (const auto& [key, value] : keys) {
      if (key != without) text += fmt::format("\"{}\": {}, ", key, value);
    }
    text += R"("devices": [{"slave_address": 1, "name": "m", "segment": "bus1",
                 "registers": [{"name": "V", "type": "input", "count": 2}]}])";
    return dir_.write("config.json", text + extra + "}");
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
}

// A key left out used to be its zero value: a broker dialled at port 0, every
// write sent to port 0, the subscription "/#" that polls nothing that answers.
// A host with a scheme failed only at the first write ("invalid port"), after
// the broker was up. Each ends start-up before anything is dialled.
TEST_F(StartUpWithCredentials, SettingsLeftOutOrUnusableEndStartUpNamingTheKey) {
  const std::string brokerPort =
      "it must be the port of the broker's TLS listener, from 1 to 65535";
  const std::string storePort = "it must be the port of the InfluxDB HTTP API, from 1 to 65535";
  struct Case {
    std::string without;
    std::string extra;
    std::string fatalPattern;
  };
  const std::vector<Case> cases = {
      {"port", "", "\"port\" is missing \\(or 0\\): " + brokerPort},
      {"", R"(, "port": -1)", "invalid port -1: " + brokerPort},
      {"", R"(, "port": 65536)", "invalid port 65536: " + brokerPort},
      {"influxdb_port", "", "\"influxdb_port\" is missing \\(or 0\\): " + storePort},
      {"topic_prefix", "",
       "\"topic_prefix\" is missing \\(or empty\\): it must be the first level of the "
       "gateway's topics"},
      {"", R"(, "influxdb_host": "https://influx.lan")",
       "invalid influxdb_host \"https://\\.\\.\\.\": give the host alone, without a scheme, "
       "and set \"influxdb_tls\" to true for https"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.without + c.extra);
    expectFatalLine(runQuillmar({"-c", config(c.extra, c.without)}), c.fatalPattern);
  }
}

// VictoriaMetrics takes writes without a token, an organisation or a bucket,
// InfluxDB 2 refuses every one: start-up goes on (here up to the broker) and
// says so once. So does a write buffer that keeps its points in memory only.
TEST_F(StartUpWithCredentials, StoreSettingsThatOnlySomeStoresTakeGetOneLineEach) {
  const std::string unused =
      "InfluxDB 2 refuses every write without it \\(VictoriaMetrics needs none\\)\n";
  Outcome empty = runQuillmar(
      {"-c", config(R"(, "influxdb_token": "", "influxdb_org": "", "influxdb_bucket": "")")});
  EXPECT_EQ(empty.status, kExit1);
  EXPECT_TRUE(std::regex_match(
      empty.err,
      std::regex(kLogLine + "config: \"influxdb_token\" is empty: " + unused + kLogLine +
                 "config: \"influxdb_org\" is empty: " + unused + kLogLine +
                 "config: \"influxdb_bucket\" is empty: " + unused + kFatalLine + "connect: .*\n")))
      << empty.err;

  for (std::string noFile : {"", R"(, "influxdb_buffer_file": "")"}) {
    Outcome memoryOnly = runQuillmar({"-c", config(R"(, "influxdb_buffer_points": 100)" + noFile)});
    EXPECT_EQ(memoryOnly.status, kExit1);
    EXPECT_TRUE(std::regex_match(
        memoryOnly.err,
        std::regex(kLogLine +
                   "config: \"influxdb_buffer_file\" is empty: the write buffer's 100 points "
                   "are kept in memory only, and what it holds is lost when the service stops\n" +
                   kFatalLine + "connect: .*\n")))
        << noFile << "\n"
        << memoryOnly.err;
  }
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
  // Two devices of one name would write points of one measurement and
  // timestamp: the store would keep one of them.
  Outcome run = runQuillmar({"-c", config(R"(, "topic_prefix": "gw", "devices": [
      {"slave_address": 257, "name": "wide", "segment": "bus1",
       "registers": [{"name": "V", "type": "input", "count": 2}]},
      {"slave_address": 1, "name": "house", "segment": "bus1", "registers": [
        {"name": "Block", "type": "input", "count": 200},
        {"name": "V", "type": "input", "count": 2}]},
      {"slave_address": 4, "name": "house", "segment": "bus2",
       "registers": [{"name": "V", "type": "input", "count": 2}]}])")});
  EXPECT_EQ(run.status, kExit1);
  const std::string logLine = "\\d{2}:\\d{2}:\\d{2} \\S+: ";
  EXPECT_TRUE(std::regex_match(
      run.err,
      std::regex(logLine + "skipping device wide: slave address 257 is outside 1-247\n" + logLine +
                 "skipping register house/Block: count 200 is outside 1-125\n" + logLine +
                 "skipping device house \\(segment bus2, slave 4\\): the device house \\(segment "
                 "bus1, slave 1\\) has that name already, and the store would keep only one of "
                 "their points\n"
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
