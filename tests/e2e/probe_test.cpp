// quillmar-probe through the real binary: against gateway-sim, and against
// quillmar-gateway with meter-sim over a serial line; beside a running quillmar.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "serial_line_fixture.h"
#include "support/gateway_sim.h"
#include "support/paths.h"
#include "support/process.h"

namespace quillmar::testing {
namespace {

using namespace std::chrono_literals;

struct ProbeRun {
  ExitStatus status;
  std::string out;
  std::string err;
};

// One register entry of 2 registers: {slave, device, segment, address, type, name, keys}.
struct Entry {
  int slave;
  std::string device;
  std::string segment;
  int address;
  std::string type = "input";
  std::string name = "V";
  std::string extraKeys = {};  // ", \"data_type\": ..."
};

// One device per name, its entries in order.
std::string devicesJSON(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  std::map<std::string, std::vector<std::string>> registers;
  std::map<std::string, const Entry*> first;
  for (const Entry& e : entries) {
    if (first.emplace(e.device, &e).second) names.push_back(e.device);
    registers[e.device].push_back(
        fmt::format(R"({{ "name": "{}", "type": "{}", "address": {}, "count": 2, "unit": "V"{} }})",
                    e.name, e.type, e.address, e.extraKeys));
  }
  std::vector<std::string> devices;
  for (const std::string& name : names) {
    devices.push_back(fmt::format(
        R"({{ "slave_address": {}, "name": "{}", "segment": "{}", "registers": [{}] }})",
        first[name]->slave, name, first[name]->segment, fmt::join(registers[name], ",")));
  }
  return fmt::format("[{}]", fmt::join(devices, ","));
}

// The outcome lines a command prints, as regular expressions, in any order.
void expectLines(const ProbeRun& run, const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    EXPECT_TRUE(std::regex_search(run.out, std::regex(pattern, std::regex::multiline)))
        << pattern << "\n--- stdout\n"
        << run.out << "--- stderr\n"
        << run.err;
  }
}

class ProbeTest : public SerialLineTest {
 protected:
  // A configuration as quillmar's, with these devices.
  std::string config(const std::string& devices, std::string_view file = "probe.json") {
    std::string cfg = quillmarConfig(*broker_, *store_, "bus1");
    std::string::size_type from = cfg.find("\"devices\"");
    return dir_.write(file, cfg.substr(0, from) + "\"devices\": " + devices + "}");
  }

  ProbeRun probe(const std::string& configPath, std::vector<std::string> args) {
    std::vector<std::string> argv{binaryPath("quillmar-probe"), "-c", configPath};
    argv.insert(argv.end(), args.begin(), args.end());
    auto started =
        Process::start({.argv = argv, .unsetEnv = {"all_proxy", "ALL_PROXY", "HTTP_PROXY"}});
    EXPECT_TRUE(started.ok()) << started.error().message();
    if (!started.ok()) return {};
    std::optional<ExitStatus> status = (*started)->waitForExit(60s);
    EXPECT_TRUE(status.has_value()) << "still running: " << (*started)->readStderr();
    return {status.value_or(ExitStatus{}), (*started)->readStdout(), (*started)->readStderr()};
  }

  void startSim() {
    auto sim = startGatewaySim(*broker_, {"--meter", "1", "--meter", "2", "--exception", "4"});
    ASSERT_TRUE(sim.ok()) << sim.error().message();
    sim_ = std::move(sim).value();
  }

  // Nothing the probe did reached the store.
  void expectStoreEmpty() {
    ASSERT_TRUE(store_->forceFlush().ok());
    auto all = store_->exportAll();
    ASSERT_TRUE(all.ok());
    EXPECT_TRUE(all->empty()) << all->front().name;
  }

  std::unique_ptr<Process> sim_;
};

const ExitStatus kSuccess{true, 0, 0};
const ExitStatus kFailure{true, 1, 0};

// A float32 value of the simulated meters' voltages in a decoding row.
constexpr char kVoltage[] = R"(2[0-9]{2}(\.[0-9]+)?)";

TEST_F(ProbeTest, ReadShowsFramesDecodingsExceptionsAndSilenceFromGatewaySim) {
  startSim();
  if (HasFatalFailure()) return;
  std::string cfg = config("[]");

  ProbeRun data = probe(cfg, {"read", "bus1", "1", "0", "4"});
  EXPECT_EQ(data.status, kSuccess) << data.err;
  expectLines(data, {"^request gw/bus1/0x01: 01 04 00 00 00 04 F1 C9$",
                     "^answer gw/bus1/rx/0x01: 01 04 08( [0-9A-F]{2}){10}$",
                     "^register 0: L1 Voltage \\(V\\)$", "^register 2: L2 Voltage \\(V\\)$",
                     "^type     swap      +0 +1 +2 +3$",
                     fmt::format("^float32  none      +{0} +{0}$", kVoltage),
                     "^uint16   byte      +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+$",
                     "^float64  word_byte +([-+0-9.e]+|nan|-?inf)$"});
  // Every data type with every swap: 8 times 4 rows.
  EXPECT_EQ(std::count(data.out.begin(), data.out.end(), '\n'), 2 + 2 + 1 + 32) << data.out;

  ProbeRun refused = probe(cfg, {"read", "bus1", "4", "0", "2"});
  EXPECT_EQ(refused.status, kFailure);
  expectLines(refused, {"^answer gw/bus1/rx/0x04: 04 84 04 [0-9A-F]{2} [0-9A-F]{2}$",
                        "^exception 0x04 \\(server device failure\\)$"});

  // Holding registers have no built-in names: those name input registers.
  ProbeRun holding = probe(cfg, {"read", "-holding", "bus1", "1", "0", "2"});
  EXPECT_EQ(holding.status, kSuccess);
  expectLines(holding, {"^request gw/bus1/0x01: 01 03 00 00 00 02 C4 0B$",
                        "^answer gw/bus1/rx/0x01: 01 03 04( [0-9A-F]{2}){6}$",
                        fmt::format("^float32  none      +{}$", kVoltage)});
  EXPECT_EQ(holding.out.find("register 0"), std::string::npos) << holding.out;

  ProbeRun silent = probe(cfg, {"read", "bus1", "3", "0", "2", "-wait", "300ms"});
  EXPECT_EQ(silent.status, kFailure);
  expectLines(silent, {"^no answer within 300 ms \\(segment bus1, slave 3, request topic "
                       "gw/bus1/0x03\\)$"});
  EXPECT_EQ(silent.out.find("answer gw"), std::string::npos) << silent.out;

  // A segment no request topic can carry is a command-line error, as in the configuration.
  ProbeRun unusable = probe(cfg, {"read", "rx", "1", "0", "2"});
  EXPECT_EQ(unusable.status, (ExitStatus{true, 2, 0}));
  EXPECT_TRUE(unusable.err.starts_with(
      "invalid SEGMENT: segment \"rx\" is the level that marks an answer topic\nUsage of "))
      << unusable.err;
}

TEST_F(ProbeTest, ScanListsEveryAddressThatAnswersWithDataOrException) {
  startSim();
  if (HasFatalFailure()) return;
  std::string cfg = config("[]");

  // A wait that a loaded machine keeps, for the meters that answer.
  ProbeRun scan = probe(cfg, {"scan", "bus1", "1-6", "-wait=2s"});
  EXPECT_EQ(scan.status, kSuccess) << scan.err;
  std::regex line(
      "^(1|2) data 0\\1 04 04( [0-9A-F]{2}){6}\n"
      "(1|2) data 0\\3 04 04( [0-9A-F]{2}){6}\n"
      "4 exception 0x04 \\(server device failure\\)\n$");
  EXPECT_TRUE(std::regex_match(scan.out, line)) << scan.out;
  EXPECT_NE(scan.err.find("scan bus1: 3 of 6 addresses answered: 1 2 4\n"), std::string::npos)
      << scan.err;
  EXPECT_EQ(scan.err.find('\r'), std::string::npos) << "no progress line off a terminal";

  ProbeRun empty = probe(cfg, {"scan", "bus1", "5-6", "-wait=300ms"});
  EXPECT_EQ(empty.status, kFailure);
  EXPECT_EQ(empty.out, "");
  EXPECT_NE(empty.err.find("scan bus1: 0 of 2 addresses answered\n"), std::string::npos);
}

TEST_F(ProbeTest, CheckGivesEachEntrysReadingsOrWhyNotAndStoresNothing) {
  startSim();
  if (HasFatalFailure()) return;
  ProbeRun check = probe(config(devicesJSON({{1, "house", "bus1", 0},
                                             {4, "refuser", "bus1", 0},
                                             {3, "silent", "bus1", 0},
                                             {1, "house", "bus1", 60},
                                             {0, "broadcast", "bus1", 0}})),
                         {"check"});
  EXPECT_EQ(check.status, kFailure);
  expectLines(check, {readingLine("house", "V", "V"),
                      "^refuser/V: exception 0x04 \\(server device failure\\)$",
                      "^silent/V: no answer within 2 s \\(segment bus1, slave 3, request topic "
                      "gw/bus1/0x03\\)$",
                      // Left out as quillmar leaves it out, and counted as failed.
                      "^skipping device broadcast: slave address 0 is outside 1-247$",
                      "^check: 2 entries answered, 3 failed; segment bus1: the gateway answered$",
                      fmt::format("^store: org \"home\", bucket \"meters\" at http://127.0.0.1:{} "
                                  "accepts writes$",
                                  store_->port())});
  EXPECT_EQ(std::count(check.out.begin(), check.out.end(), '['), 2) << "one reading line per entry";
  expectStoreEmpty();

  // A holding entry is read as one, and its values laid out as it says.
  ProbeRun passing = probe(
      config(devicesJSON({{1, "house", "bus1", 0},
                          {2, "pump", "bus1", 48},
                          {2, "pump", "bus1", 0, "holding", "Raw", R"(, "data_type": "uint16")"}})),
      {"check"});
  EXPECT_EQ(passing.status, kSuccess) << passing.out << passing.err;
  EXPECT_EQ(passing.err, "") << "quillmar's handler took every answer as awaited";
  expectLines(passing,
              {readingLine("pump", "Raw", "V"), readingLine("pump", "reg:1", ""),
               "^check: 3 entries answered, 0 failed; segment bus1: the gateway answered$"});
}

TEST_F(ProbeTest, CheckFailsWhenTheStoreCannotBeReached) {
  startSim();
  if (HasFatalFailure()) return;
  RefusingPort closed;
  std::string cfg = quillmarConfig(*broker_, *store_, "bus1");
  cfg.replace(cfg.find(fmt::format("\"influxdb_port\": {}", store_->port())),
              fmt::format("\"influxdb_port\": {}", store_->port()).size(),
              fmt::format("\"influxdb_port\": {}", closed.port()));
  std::string::size_type from = cfg.find("\"devices\"");
  std::string path = dir_.write("closed.json", cfg.substr(0, from) + "\"devices\": " +
                                                   devicesJSON({{1, "house", "bus1", 0}}) + "}");
  ProbeRun check = probe(path, {"check"});
  EXPECT_EQ(check.status, kFailure);
  expectLines(check, {"^check: 1 entries answered, 0 failed",
                      fmt::format("^store: org \"home\", bucket \"meters\" at "
                                  "http://127.0.0.1:{} unreachable: .+$",
                                  closed.port())});
}

TEST_F(ProbeTest, EveryCommandOverTheSerialLineOfQuillmarGateway) {
  startLine({"1", "2:strict", "3:silent", "4:exception"});
  if (HasFatalFailure()) return;
  std::string cfg = config("[]");

  ProbeRun data = probe(cfg, {"read", "bus1", "1", "0", "2"});
  EXPECT_EQ(data.status, kSuccess) << data.err << gateway_->readStderr();
  expectLines(data, {"^answer gw/bus1/rx/0x01: 01 04 04( [0-9A-F]{2}){6}$",
                     fmt::format("^float32  none      +{}$", kVoltage)});

  ProbeRun unknown = probe(cfg, {"read", "bus1", "2", "64", "2"});
  EXPECT_EQ(unknown.status, kFailure);
  expectLines(unknown, {"^answer gw/bus1/rx/0x02: 02 84 02 [0-9A-F]{2} [0-9A-F]{2}$",
                        "^exception 0x02 \\(illegal data address\\)$"});

  for (const auto& [segment, slave] : {std::pair{"bus1", "3"}, std::pair{"bus9", "1"}}) {
    ProbeRun silent = probe(cfg, {"read", segment, slave, "0", "2", "-wait", "1s"});
    EXPECT_EQ(silent.status, kFailure);
    expectLines(silent, {fmt::format("^no answer within 1 s \\(segment {0}, slave {1}, request "
                                     "topic gw/{0}/0x0{1}\\)$",
                                     segment, slave)});
  }

  // Longer than the gateway's own wait for a silent slave, so that the next
  // address is not asked while the gateway still waits.
  ProbeRun scan = probe(cfg, {"scan", "bus1", "1-4", "-wait", "2s"});
  EXPECT_EQ(scan.status, kSuccess) << scan.err;
  EXPECT_TRUE(
      std::regex_match(scan.out, std::regex("1 data 01 04 04( [0-9A-F]{2}){6}\n"
                                            "2 data 02 04 04( [0-9A-F]{2}){6}\n"
                                            "4 exception 0x04 \\(server device failure\\)\n")))
      << scan.out << scan.err;

  ProbeRun check = probe(config(devicesJSON({{1, "house", "bus1", 0},
                                             {2, "strict", "bus1", 64},
                                             {3, "silent", "bus1", 0},
                                             {1, "elsewhere", "bus9", 0}})),
                         {"check"});
  EXPECT_EQ(check.status, kFailure);
  expectLines(check, {readingLine("house", "V", "V"),
                      "^strict/V: exception 0x02 \\(illegal data address\\)$",
                      "^silent/V: no answer within 2 s \\(segment bus1, slave 3",
                      "^elsewhere/V: no answer within 2 s \\(segment bus9, slave 1",
                      "^check: 1 entries answered, 3 failed; segment bus1: the gateway answered; "
                      "segment bus9: nothing came from the gateway$"});
  expectStoreEmpty();
}

// quillmar asks house (slave 1) for one block after the other while the probe
// asks the same meter again and again, with requests of the very size of
// quillmar's: neither takes the other's answers, and quillmar loses none of its own.
TEST_F(ProbeTest, BesideARunningQuillmarNeitherTakesTheOthersAnswers) {
  startLine({"1"});
  if (HasFatalFailure()) return;
  auto entries = [](std::string_view first, std::string_view second, int times) {
    std::vector<std::string> list;
    for (int i = 0; i < times; ++i) {
      list.push_back(fmt::format(
          R"({{ "name": "{}", "type": "input", "address": 0, "count": 6, "unit": "V" }})", first));
      list.push_back(fmt::format(
          R"({{ "name": "{}", "type": "input", "address": 60, "count": 6, "unit": "kWh" }})",
          second));
    }
    return fmt::format(
        R"([{{ "slave_address": 1, "name": "house", "segment": "bus1", "registers": [{}] }}])",
        fmt::join(list, ","));
  };
  auto service = Process::start(
      {.argv = {binaryPath("quillmar"), "-c",
                config(entries("L1 Voltage", "Total Import Active Energy", 5), "quillmar.json")},
       .unsetEnv = {"all_proxy", "ALL_PROXY", "HTTP_PROXY", "http_proxy"}});
  ASSERT_TRUE(service.ok()) << service.error().message();
  quillmar_ = std::move(service).value();
  ASSERT_TRUE(quillmar_->waitForOutput(readingLine("house", "L1 Voltage", "V")))
      << quillmar_->readStderr();

  auto [out, err] = quillmar_->outputSizes();
  ProbeRun check = probe(config(entries("E", "V", 15)), {"check"});
  expectLines(check, {"^check: 30 entries answered, 0 failed"});

  ASSERT_TRUE(quillmar_->waitForOutput(readingLine("house", "L1 Voltage", "V"), 30s, {out, err}));
  std::string log = quillmar_->readStderr().substr(err);
  EXPECT_EQ(log.find("timeout waiting for response: house"), std::string::npos) << log;
  ASSERT_TRUE(store_->forceFlush().ok());
  auto all = store_->exportAll();
  ASSERT_TRUE(all.ok());
  for (const ExportedSeries& s : *all) {
    for (double v : s.values) {
      if (s.name == "house_L1 Voltage") {
        EXPECT_GT(v, 200.0);
        EXPECT_LT(v, 260.0) << "an energy stored as a voltage";
      } else if (s.name == "house_Total Import Active Energy") {
        EXPECT_GT(v, 1000.0) << "a voltage stored as an energy";
      }
    }
  }
}

}  // namespace
}  // namespace quillmar::testing
