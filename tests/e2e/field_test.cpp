// Situations boards meet every day, through the real quillmar with a real
// mosquitto, victoria-metrics and the simulated gateway: meters at the same
// slave address on two segments, and the very first cycle after start-up.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "support/gateway_sim.h"
#include "support/mosquitto.h"
#include "support/notify_socket.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/stalled_pipe.h"
#include "support/victoria.h"
#include "system_fixture.h"

namespace quillmar::testing {
namespace {

using namespace std::chrono_literals;

class FieldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto broker = Mosquitto::start({.verboseLog = true});
    ASSERT_TRUE(broker.ok()) << broker.error().message();
    broker_ = std::move(broker).value();
    auto store = VictoriaMetrics::start();
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(store).value();
    auto gateway = startGatewaySim(*broker_, {"--meter", "1"});
    ASSERT_TRUE(gateway.ok()) << gateway.error().message();
    gateway_ = std::move(gateway).value();
  }

  // A configuration with these devices (a JSON list), polled every `sampleRate` s.
  // `extra`: more keys, each with a leading comma.
  std::string config(const std::string& devices, int sampleRate, const std::string& name,
                     const std::string& extra = "") {
    return dir_.write(name, fmt::format(R"({{
          "broker": "127.0.0.1", "port": {}, "client_id": "{}", "topic_prefix": "gw",
          "sample_rate": {}, "ca_cert": "{}", "client_cert": "{}", "client_key": "{}",
          "influxdb_host": "127.0.0.1", "influxdb_port": {}, "influxdb_token": "t",
          "influxdb_org": "home", "influxdb_bucket": "meters", "devices": {} {}}})",
                                        broker_->port(), name, sampleRate, broker_->caFile(),
                                        broker_->clientCertFile(), broker_->clientKeyFile(),
                                        store_->port(), devices, extra));
  }

  // `cpu`: pinned to that CPU (with taskset), as on a single-core board;
  // `stdoutFd`, `stderrFd`: the write ends of pipes instead of files.
  std::unique_ptr<Process> startQuillmar(
      const std::string& configPath, std::optional<int> cpu = std::nullopt, int stdoutFd = -1,
      int stderrFd = -1, std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<std::string> argv = {binaryPath("quillmar"), "-c", configPath};
    if (cpu) argv.insert(argv.begin(), {"taskset", "-c", std::to_string(*cpu)});
    auto service =
        Process::start({.argv = argv,
                        .env = std::move(env),
                        .unsetEnv = {"all_proxy", "ALL_PROXY", "HTTP_PROXY", "http_proxy"},
                        .stdoutFd = stdoutFd,
                        .stderrFd = stderrFd});
    EXPECT_TRUE(service.ok()) << service.error().message();
    return service.ok() ? std::move(service).value() : nullptr;
  }

  std::vector<ExportedSeries> stored() {
    if (!store_->forceFlush().ok()) return {};
    auto all = store_->exportAll();
    return all.ok() ? *all : std::vector<ExportedSeries>{};
  }

  // How many points of `series` the store holds.
  size_t storedPoints(const std::string& series) {
    for (const ExportedSeries& s : stored()) {
      if (s.name == series) return s.values.size();
    }
    return 0;
  }

  std::optional<double> lastStoredValue(const std::string& series) {
    for (const ExportedSeries& s : stored()) {
      if (s.name == series && !s.values.empty()) return s.values.back();
    }
    return std::nullopt;
  }

  TempDir dir_;
  std::unique_ptr<Mosquitto> broker_;
  std::unique_ptr<VictoriaMetrics> store_;
  std::unique_ptr<Process> gateway_;
};

// One gateway serves two RS-485 lines, each its own address space. Each meter
// keeps its own name, labels and factor, in the console and in the store.
TEST_F(FieldTest, MetersAtTheSameSlaveOnTwoSegmentsAreKeptApart) {
  std::unique_ptr<Process> quillmar = startQuillmar(config(R"([
      { "slave_address": 1, "name": "house", "segment": "bus1", "registers": [
        { "name": "L1 Voltage", "type": "input", "address": 0, "count": 2, "unit": "V" } ] },
      { "slave_address": 1, "name": "garage", "segment": "bus2", "registers": [
        { "name": "Garage Voltage", "type": "input", "address": 0, "count": 2,
          "factor": 0.1, "unit": "daV" } ] } ])",
                                                           1, "two-segments.json"));
  ASSERT_TRUE(quillmar);
  for (const auto& [device, name, unit] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"house", "L1 Voltage", "V"}, {"garage", "Garage Voltage", "daV"}}) {
    EXPECT_TRUE(quillmar->waitForOutput(readingLine(device, name, unit)))
        << device << "\n"
        << quillmar->readStdout() << quillmar->readStderr();
  }

  std::optional<double> house, garage;
  ASSERT_TRUE(waitUntil([&] {
    house = lastStoredValue("house_L1 Voltage");
    garage = lastStoredValue("garage_Garage Voltage");
    return house && garage;
  })) << quillmar->readStdout();
  EXPECT_GT(*house, 200.0);
  EXPECT_LT(*house, 260.0);
  EXPECT_GT(*garage, 20.0) << "scaled by garage's own factor";
  EXPECT_LT(*garage, 26.0);
  for (const ExportedSeries& s : stored()) {
    EXPECT_TRUE(s.name == "house_L1 Voltage" || s.name == "garage_Garage Voltage") << s.name;
  }
}

// The poller's first request used to race the on-connect callback's SUBSCRIBE:
// a gateway that answers at once had its answer routed before the subscription
// existed, and the first reading came a whole interval late. It shows on a
// single busy CPU: twenty starts at once, all pinned to the same CPU, one cycle
// each.
TEST_F(FieldTest, TheFirstCycleAfterStartUpIsNeverLost) {
  constexpr int kStarts = 20;
  const std::string devices = R"([{ "slave_address": 1, "name": "house", "segment": "bus1",
      "registers": [{ "name": "L1 Voltage", "type": "input", "address": 0, "count": 2 }] }])";
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  std::vector<std::unique_ptr<Process>> starts;
  for (int i = 0; i < kStarts; ++i) {
    starts.push_back(startQuillmar(config(devices, 3600, fmt::format("start-{}.json", i)), cpu));
    ASSERT_TRUE(starts.back());
  }
  int lost = 0;
  for (auto& quillmar : starts) {
    ASSERT_TRUE(quillmar->waitForOutput("L1 Voltage|timeout waiting for response"))
        << quillmar->readStderr();
    if (quillmar->readStderr().find("timeout waiting for response") != std::string::npos) ++lost;
  }
  EXPECT_EQ(lost, 0) << "starts whose first cycle timed out, of " << kStarts;

  // The cause itself, seen by the broker: a request before the subscription.
  std::string log = broker_->log();
  for (int i = 0; i < kStarts; ++i) {
    std::string client = fmt::format("start-{}.json", i);
    size_t subscribe = log.find("Received SUBSCRIBE from " + client);
    size_t publish = log.find("Received PUBLISH from " + client);
    EXPECT_NE(subscribe, std::string::npos) << client;
    EXPECT_LT(subscribe, publish) << client << " published before it subscribed";
  }
}

const char* const kOneRegister = R"([{ "slave_address": 1, "name": "house", "segment": "bus1",
    "registers": [{ "name": "L1 Voltage", "type": "input", "address": 0, "count": 2 }] }])";

// Standard output and standard error both piped into a program that has
// stopped reading. Reading lines used to be written from inside message
// delivery: the network thread stopped, the broker dropped the client, and
// SIGTERM did nothing. Now the cycles go on, points are stored, and SIGTERM
// ends the service in order.
TEST_F(FieldTest, OutputsThatNobodyReadsHoldUpNothing) {
  StalledPipe out, err;
  out.fill();
  err.fill();
  std::unique_ptr<Process> quillmar = startQuillmar(config(kOneRegister, 1, "stalled.json"),
                                                    std::nullopt, out.writeEnd(), err.writeEnd());
  ASSERT_TRUE(quillmar);
  out.closeWriteEnd();
  err.closeWriteEnd();
  EXPECT_TRUE(waitUntil([&] { return storedPoints("house_L1 Voltage") >= 3; }))
      << storedPoints("house_L1 Voltage") << " points stored";

  quillmar->signal(SIGTERM);
  std::optional<ExitStatus> status = quillmar->waitForExit(10s);
  ASSERT_TRUE(status.has_value()) << "SIGTERM held up by a stalled output";
  EXPECT_EQ(*status, (ExitStatus{.exited = true, .code = 0}));
}

// A reader that stops for a while and comes back: what could not wait was
// dropped, one line says how many, and every line that arrives is whole.
TEST_F(FieldTest, AReaderThatStopsAndResumesIsToldWhatItMissed) {
  // 15 blocks of 62 values: 930 reading lines a cycle, so the queue fills within
  // a few cycles.
  std::string registers;
  for (int block = 0; block < 15; ++block) {
    registers +=
        fmt::format(R"({}{{ "name": "B{}", "type": "input", "address": {}, "count": 124 }})",
                    block == 0 ? "" : ",", block, block * 124);
  }
  std::string devices = fmt::format(
      R"([{{ "slave_address": 1, "name": "house", "segment": "bus1", "registers": [{}] }}])",
      registers);
  StalledPipe out;
  out.fill();
  std::unique_ptr<Process> quillmar =
      startQuillmar(config(devices, 1, "resumed.json"), std::nullopt, out.writeEnd());
  ASSERT_TRUE(quillmar);
  out.closeWriteEnd();
  ASSERT_TRUE(waitUntil([&] { return storedPoints("house_B0") >= 5; })) << quillmar->readStderr();

  out.startReading();
  const std::regex notice(
      R"(^\d{2}:\d{2}:\d{2} \S+: standard output did not keep up: (\d+) (lines?) dropped$)");
  // A line that lost its end, newline and all, would run into the next one:
  // the name may not hold the start of another reading.
  const std::regex reading(
      R"(^\[\d{2}:\d{2}:\d{2}\] house {17}(?:(?!\[\d{2}:).){32,} [ 0-9.-]{5,}\d\.\d{3} \S*$)");
  // A reader slowed by a loaded machine may fall behind again after it came
  // back: a later notice is a later stall. What must hold is that each stall
  // is told in one line, after a reading, the first with the whole count of
  // the long stall above, and that the count starts again after each: then
  // the readings run on after the last notice.
  auto readingsAfterLastNotice = [&] {
    std::vector<std::string> lines = out.lines();
    auto found = std::find_if(lines.rbegin(), lines.rend(),
                              [&](const std::string& l) { return std::regex_match(l, notice); });
    return found == lines.rend() ? 0 : found - lines.rbegin();
  };
  ASSERT_TRUE(waitUntil([&] { return readingsAfterLastNotice() > 1000; })) << [&] {
    std::string text = out.text();
    return text.substr(text.size() - std::min<std::size_t>(text.size(), 2000));
  }();

  bool afterNotice = false;
  std::optional<long> firstDropped;
  for (const std::string& line : out.lines()) {
    std::smatch dropped;
    if (std::regex_match(line, dropped, notice)) {
      EXPECT_FALSE(afterNotice) << "a notice right after a notice: " << line;
      EXPECT_EQ(dropped[1] == "1", dropped[2] == "line") << line;
      if (!firstDropped) firstDropped = std::stol(dropped[1]);
      afterNotice = true;
    } else {
      EXPECT_TRUE(std::regex_match(line, reading)) << "not a whole reading line: " << line;
      afterNotice = false;
    }
  }
  // Several cycles went by with nobody reading: far more than a queue full.
  ASSERT_TRUE(firstDropped.has_value());
  EXPECT_GT(*firstDropped, 1) << "the stall told a line at a time";
}

// Slave 257 goes out as slave 1 and used to be waited for as 257: a time-out
// at every cycle. Now it is left out with one line at start-up, and the rest
// is polled.
TEST_F(FieldTest, ADeviceThatCanNeverAnswerIsSkippedOnceAndTheRestIsPolled) {
  std::unique_ptr<Process> quillmar = startQuillmar(config(R"([
      { "slave_address": 257, "name": "wide", "segment": "bus1", "registers": [
        { "name": "V", "type": "input", "address": 0, "count": 2 } ] },
      { "slave_address": 1, "name": "house", "segment": "bus1", "registers": [
        { "name": "L1 Voltage", "type": "input", "address": 0, "count": 2 } ] } ])",
                                                           1, "skipped.json"));
  ASSERT_TRUE(quillmar);
  ASSERT_TRUE(waitUntil([&] { return storedPoints("house_L1 Voltage") >= 3; }))
      << quillmar->readStderr();
  std::string err = quillmar->readStderr();
  EXPECT_EQ(err.find("timeout waiting for response"), std::string::npos) << err;
  size_t first = err.find("skipping device wide: slave address 257 is outside 1-247\n");
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("skipping device wide", first + 1), std::string::npos) << "said once";
}

// Under systemd, `systemctl status` shows after each cycle when it ran, what
// it read, what timed out and how the last write went; with the write buffer,
// how many points wait for the store.
TEST_F(FieldTest, EachCycleIsReportedToTheServiceManager) {
  const std::string devices = R"([
      { "slave_address": 1, "name": "house", "segment": "bus1", "registers": [
        { "name": "L1 Voltage", "type": "input", "address": 0, "count": 6 } ] },
      { "slave_address": 9, "name": "silent", "segment": "bus1", "registers": [
        { "name": "V", "type": "input", "address": 0, "count": 2 } ] } ])";
  struct Case {
    std::string extraKeys;
    std::string ending;
  };
  const Case cases[] = {
      {"", ""},
      {R"(, "influxdb_buffer_points": 100)", ", 0 points waiting"},
  };
  int run = 0;
  for (const Case& c : cases) {
    FakeNotifySocket manager;
    std::unique_ptr<Process> quillmar =
        startQuillmar(config(devices, 1, fmt::format("status-{}.json", run++), c.extraKeys),
                      std::nullopt, -1, -1, {{"NOTIFY_SOCKET", manager.path()}});
    ASSERT_TRUE(quillmar);
    const std::regex status(
        "^STATUS=last cycle \\d{2}:\\d{2}:\\d{2}: 3 values read, 1 time-out, "
        "last write ok" +
        c.ending + "$");
    auto statuses = [&] {
      size_t matching = 0;
      for (const auto& message : manager.messages()) {
        if (message.text.starts_with("STATUS=")) {
          EXPECT_TRUE(std::regex_match(message.text, status)) << message.text;
          ++matching;
        }
      }
      return matching;
    };
    EXPECT_TRUE(waitUntil([&] { return statuses() >= 2; })) << quillmar->readStderr();
  }
}

}  // namespace
}  // namespace quillmar::testing
