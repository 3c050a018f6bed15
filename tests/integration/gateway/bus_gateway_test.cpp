// quillmar-gateway as a process between a real TLS mosquitto and a socat pty
// pair, with a scripted meter on the other end of the line.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>

#include "gateway/bus_messages.h"
#include "modbus/envelope.h"
#include "modbus/modbus_frame.h"
#include "modbus/topics.h"
#include "support/certs.h"
#include "support/frames.h"
#include "support/message_recorder.h"
#include "support/mosquitto.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/pty_pair.h"
#include "support/scripted_meter.h"
#include "support/socket_queue.h"

namespace quillmar::busgw {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::requestEnvelope;
using testing::withCrc;

// Slave 1 answers with a fixed frame, slave 2 with an exception, others stay silent.
std::optional<Frame> meterAnswer(const Frame& request) {
  if (request[0] == 1) return withCrc({0x01, 0x04, 0x04, 0x43, 0x66, 0x00, 0x00});
  if (request[0] == 2) return withCrc({0x02, 0x84, 0x02});
  return std::nullopt;
}

Frame slave1Answer() { return *meterAnswer(buildFC4Frame(1, 0, 2)); }

// quillmar-gateway on the configuration `keys` (with TLS files that load,
// written to `dir`), run until it exits at start-up.
std::unique_ptr<Process> gatewayAtStartUp(const testing::TempDir& dir, std::string_view keys) {
  auto certs = testing::makeTestCerts(dir.path());
  EXPECT_TRUE(certs.ok()) << certs.error().message();
  if (!certs.ok()) return nullptr;
  std::string config =
      fmt::format(R"({{"ca_cert": "{}", "client_cert": "{}", "client_key": "{}", {}}})",
                  certs->ca.cert, certs->client.cert, certs->client.key, keys);
  auto gateway = Process::start(
      {.argv = {testing::binaryPath("quillmar-gateway"), "-c", dir.write("gateway.json", config)}});
  EXPECT_TRUE(gateway.ok());
  if (!gateway.ok()) return nullptr;
  auto status = (*gateway)->waitForExit();
  EXPECT_TRUE(status.has_value());
  if (status) {
    EXPECT_EQ(*status, (testing::ExitStatus{.exited = true, .code = 1}));
  }
  return std::move(gateway).value();
}

class BusGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto broker = testing::Mosquitto::start();
    ASSERT_TRUE(broker.ok()) << broker.error().message();
    broker_ = std::move(broker).value();
    auto pair = testing::PtyPair::start(dir_.path());
    ASSERT_TRUE(pair.ok()) << pair.error().message();
    pair_ = std::move(pair).value();
    openMeter();
    recorder_ = std::make_unique<testing::MessageRecorder>(*broker_, "gw/#", "recorder");
    startGateway();
  }

  // `timings` are the line's settings beside its segment and device.
  void startGateway(std::string_view timings = R"("response_timeout_ms": 300)") {
    gateway_.reset();
    std::string config = fmt::format(
        R"({{"broker": "127.0.0.1", "port": {}, "client_id": "gateway-under-test",
            "topic_prefix": "gw", "ca_cert": "{}", "client_cert": "{}", "client_key": "{}",
            "lines": [{{"segment": "bus1", "device": "{}", {}}}]}})",
        broker_->port(), broker_->caFile(), broker_->clientCertFile(), broker_->clientKeyFile(),
        pair_->gatewayEnd(), timings);
    auto gateway = Process::start({.argv = {testing::binaryPath("quillmar-gateway"), "-c",
                                            dir_.write("gateway.json", config)},
                                   .unsetEnv = {"all_proxy", "ALL_PROXY"}});
    ASSERT_TRUE(gateway.ok()) << gateway.error().message();
    gateway_ = std::move(gateway).value();
    ASSERT_TRUE(gateway_->waitForOutput("subscribed to gw/bus1/\\+")) << gateway_->readStderr();
  }

  void openMeter() {
    auto meter = testing::ScriptedMeter::open(pair_->meterEnd(), meterAnswer);
    ASSERT_TRUE(meter.ok()) << meter.error().message();
    meter_ = std::move(meter).value();
  }

  void openScriptedMeter(testing::ScriptedMeter::Script script) {
    meter_.reset();
    auto meter = testing::ScriptedMeter::openScripted(pair_->meterEnd(), std::move(script));
    ASSERT_TRUE(meter.ok()) << meter.error().message();
    meter_ = std::move(meter).value();
  }

  // Slave 1 answers with slave1Answer() after `delay`; the others stay silent.
  void openSlowMeter(std::chrono::milliseconds delay) {
    const Frame answer = slave1Answer();
    openScriptedMeter(
        [answer, delay](const Frame& request) -> std::vector<testing::ScriptedMeter::Piece> {
          if (request[0] == 1) return {{delay, answer}};
          return {};
        });
  }

  // Publishes the request with the next number, and returns that number.
  int64_t request(uint8_t slave, uint16_t start = 0) {
    ++lastRequestNumber_;
    recorder_->publish(fmt::format("gw/bus1/0x{:02x}", slave),
                       requestEnvelope(buildFC4Frame(slave, start, 2), lastRequestNumber_));
    return lastRequestNumber_;
  }

  // Waits for the answer after the first `skip` ones on the slave's answer topic.
  std::optional<std::string> answerPayloadFor(uint8_t slave, std::size_t skip = 0) {
    auto message = recorder_->waitForMessage(answerTopic("gw", "bus1", slave), skip);
    if (!message) return std::nullopt;
    return message->payload;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::Mosquitto> broker_;
  std::unique_ptr<testing::PtyPair> pair_;
  std::unique_ptr<testing::ScriptedMeter> meter_;
  std::unique_ptr<testing::MessageRecorder> recorder_;
  std::unique_ptr<Process> gateway_;
  int64_t lastRequestNumber_ = 0;
};

TEST_F(BusGatewayTest, AnswersExceptionsAndSilenceOnTheLine) {
  int64_t first = request(1);
  auto answer = answerPayloadFor(1);
  ASSERT_TRUE(answer) << gateway_->readStderr();
  // The answer names the request it answers.
  EXPECT_EQ(*answer, marshalAnswer(*meterAnswer(buildFC4Frame(1, 0, 2)), first));
  EXPECT_EQ(meter_->received(), buildFC4Frame(1, 0, 2)) << "exactly the request's 8 bytes";

  int64_t second = request(2);
  auto exception = answerPayloadFor(2);
  ASSERT_TRUE(exception) << gateway_->readStderr();
  EXPECT_EQ(*exception, marshalAnswer(withCrc({0x02, 0x84, 0x02}), second));
  EXPECT_TRUE(gateway_->waitForOutput("slave 0x02 on bus1 answered with exception 0x02\n"));

  request(3);
  EXPECT_TRUE(gateway_->waitForOutput("no answer from slave 0x03 on bus1 within 300 ms\n"))
      << gateway_->readStderr();
  request(1, 52);
  ASSERT_TRUE(answerPayloadFor(1, 1)) << gateway_->readStderr();
  EXPECT_EQ(recorder_->countOn("gw/bus1/rx/0x03"), 0u);
}

TEST_F(BusGatewayTest, NoisyLineIsLoggedOncePerBurstAndOnlyTheAnswerIsPublished) {
  using Piece = testing::ScriptedMeter::Piece;
  const Frame answer = *meterAnswer(buildFC4Frame(1, 0, 2));
  Frame asSlave0 = {0x00, 0x04, 0x04, 0x43, 0x66, 0x00, 0x00};
  appendCrc16(asSlave0);
  // By value: the meter's thread outlives the test's locals.
  openScriptedMeter([answer, asSlave0](const Frame& request) -> std::vector<Piece> {
    // Slave 1 answers behind the echo and a glitch; slave 4 answers as slave 0.
    if (request[0] == 1) return {{{}, request}, {{}, {0x00, 0xff}}, {{}, answer}};
    if (request[0] == 4) return {{{}, asSlave0}};
    return {};
  });

  for (std::size_t round = 0; round < 3; ++round) {
    int64_t number = request(1);
    auto published = answerPayloadFor(1, round);
    ASSERT_TRUE(published) << gateway_->readStderr();
    EXPECT_EQ(*published, marshalAnswer(answer, number));
  }
  request(4);
  ASSERT_TRUE(gateway_->waitForOutput("no answer from slave 0x04 on bus1 within 300 ms\n"))
      << gateway_->readStderr();

  std::string log = gateway_->readStderr();
  auto count = [&](const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("noise on bus1 after the request to slave 0x01: 2 bytes: 00 ff\n"), 3u) << log;
  EXPECT_EQ(count("line bus1 hears its own requests back; the echoes are skipped\n"), 1u) << log;
  EXPECT_EQ(count("frame on bus1 that is not the answer to slave 0x04: 00 04 04 43 66 00 00"), 1u)
      << log;
  request(1, 52);
  ASSERT_TRUE(answerPayloadFor(1, 3)) << gateway_->readStderr();
  EXPECT_EQ(recorder_->countOn(answerTopic("gw", "bus1", 4)), 0u);
  EXPECT_EQ(recorder_->countOn(answerTopic("gw", "bus1", 0)), 0u);
}

TEST_F(BusGatewayTest, MalformedRequestsAreLoggedOnceAndNeverReachTheLine) {
  Frame badCrc = buildFC4Frame(1, 0, 2);
  badCrc[7] ^= 0xff;
  recorder_->publish("gw/bus1/0x01", "{not json");
  recorder_->publish("gw/bus1/0x01", requestEnvelope({1, 4, 0, 0, 0, 2, 113}));
  recorder_->publish("gw/bus1/0x01", requestEnvelope(badCrc));
  recorder_->publish("gw/bus1/meter", requestEnvelope(buildFC4Frame(1, 0, 2)));
  ASSERT_TRUE(gateway_->waitForOutput("ignored request on gw/bus1/meter"))
      << gateway_->readStderr();

  std::string log = gateway_->readStderr();
  for (const char* line : {"ignored request on gw/bus1/0x01: json: invalid character 'n'",
                           "ignored request on gw/bus1/0x01: frame of 7 bytes, a request has 8\n",
                           "ignored request on gw/bus1/0x01: CRC mismatch\n",
                           "ignored request on gw/bus1/meter: last topic level is not a slave"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_TRUE(meter_->received().empty());
  EXPECT_EQ(recorder_->countOn("gw/bus1/rx/0x01"), 0u);

  // Over the client's limit: dropped unread, and said so once.
  recorder_->publish("gw/bus1/0x01", std::string(1536 * 1024, ' '));
  ASSERT_TRUE(gateway_->waitForOutput(
      "ignored request on gw/bus1/0x01: message of 1572878 bytes, larger than the 1 MiB one may "
      "have\n"))
      << gateway_->readStderr().substr(0, 2000);
  // The gateway's own answers are never taken for requests.
  request(1);
  ASSERT_TRUE(answerPayloadFor(1));
  EXPECT_EQ(meter_->received(), buildFC4Frame(1, 0, 2));
}

TEST_F(BusGatewayTest, RetainedRequestIsNotServedAgainAtTheNextSubscription) {
  recorder_->publish("gw/bus1/0x01", requestEnvelope(buildFC4Frame(1, 0, 2)), /*retain=*/true);
  ASSERT_TRUE(answerPayloadFor(1)) << "served while it was fresh\n" << gateway_->readStderr();

  startGateway();
  ASSERT_TRUE(gateway_->waitForOutput("ignored retained request on gw/bus1/0x01\n"))
      << gateway_->readStderr();
  EXPECT_EQ(meter_->received(), buildFC4Frame(1, 0, 2)) << "on the line once";
}

TEST_F(BusGatewayTest, FullQueueAndLateRequestsAreDroppedOldestFirst) {
  // Each request for the silent slave holds the line for the whole time-out.
  constexpr int kBurst = 24;
  constexpr int kQueued = 16;  // the gateway's queue of each line
  for (int i = 0; i < kBurst; ++i) request(3, static_cast<uint16_t>(2 * i));
  ASSERT_TRUE(gateway_->waitForOutput("dropped request for slave 0x03 on bus1: queue full\n"))
      << gateway_->readStderr();
  ASSERT_TRUE(gateway_->waitForOutput(
      "dropped request for slave 0x03 on bus1: waited \\d+ ms, too late for an answer\n"));
  request(1);
  ASSERT_TRUE(answerPayloadFor(1)) << gateway_->readStderr();

  // Only requests from the front of the burst were pushed out: the line may
  // have taken the first one before the rest came, and after that only the
  // newest kQueued (register starts from 2 * (kBurst - kQueued) on) were left.
  // What went on the line came in arrival order.
  Frame wire = meter_->received();
  ASSERT_EQ(wire.size() % 8, 0u);
  ASSERT_GE(wire.size(), 3 * 8u);
  int lastStart = -1;
  for (std::size_t offset = 0; offset + 8 < wire.size(); offset += 8) {
    int start = wire[offset + 2] << 8 | wire[offset + 3];
    EXPECT_GT(start, lastStart);
    if (offset > 0) {
      EXPECT_GE(start, 2 * (kBurst - kQueued)) << "frame " << offset / 8;
    }
    lastStart = start;
  }
}

// The quiet time after one request delays the next one: with a long
// turnaround a request that came in time can still go out too late for its
// answer to reach the requester within its 2 s.
TEST_F(BusGatewayTest, RequestThatWouldGoOutTooLateAfterTheQuietTimeIsDropped) {
  const Frame answer = slave1Answer();
  // Slave 1 answers after 600 ms, within its time-out; the others stay silent.
  openSlowMeter(600ms);
  startGateway(R"("response_timeout_ms": 700, "turnaround_ms": 1000)");

  // The silent slave holds the line for 700 ms, and the quiet time after it
  // for 1000 ms more: the request behind it would go out 1.7 s after it came,
  // and its answer would come after 2.3 s.
  request(3);
  request(1);
  ASSERT_TRUE(gateway_->waitForOutput(
      "dropped request for slave 0x01 on bus1: waited \\d+ ms, too late for an answer\n"))
      << gateway_->readStderr();
  // Sent right after that drop, this one can go out in time; the first answer
  // published is its own.
  int64_t inTime = request(1, 52);
  auto published = answerPayloadFor(1);
  ASSERT_TRUE(published) << gateway_->readStderr();
  EXPECT_EQ(*published, marshalAnswer(answer, inTime));
  EXPECT_EQ(recorder_->countOn(answerTopic("gw", "bus1", 1)), 1u);
}

// Requests that come while the line waits out its quiet time are read from
// the broker only when it ends, yet their deadlines count from when they came.
// The second of two, behind the first's transaction (a 300 ms answer) and the
// quiet time after it, would go out 1200 ms after it came, with 1000 ms
// allowed: it is dropped; had it been dated from its reading, 450 ms later, it
// would have been sent.
TEST_F(BusGatewayTest, RequestsReadWhenTheQuietTimeEndsKeepTheirDeadlinesFromTheirArrival) {
  const Frame answer = slave1Answer();
  openSlowMeter(300ms);
  startGateway(R"("response_timeout_ms": 1000, "turnaround_ms": 450)");
  request(3);
  ASSERT_TRUE(gateway_->waitForOutput("no answer from slave 0x03 on bus1 within 1000 ms\n"))
      << gateway_->readStderr();
  int64_t first = request(1);
  request(1, 52);
  ASSERT_TRUE(gateway_->waitForOutput(
      "dropped request for slave 0x01 on bus1: waited \\d+ ms, too late for an answer\n"))
      << gateway_->readStderr();
  auto published = answerPayloadFor(1);
  ASSERT_TRUE(published) << gateway_->readStderr();
  EXPECT_EQ(*published, marshalAnswer(answer, first));
  EXPECT_EQ(recorder_->countOn(answerTopic("gw", "bus1", 1)), 1u);
}

// A request that comes in the quiet time after a transaction waits unread
// on the gateway's connection until the quiet time ends (so it wakes
// nobody), and is served then.
TEST_F(BusGatewayTest, RequestThatComesInTheQuietTimeWaitsUnreadUntilItEnds) {
  startGateway(R"("response_timeout_ms": 200, "turnaround_ms": 800)");
  std::smatch connected;
  const std::string log = broker_->log();
  ASSERT_TRUE(std::regex_search(
      log, connected,
      std::regex("[^]*New client connected from 127\\.0\\.0\\.1:(\\d+) as gateway-under-test")))
      << log;
  const auto gatewayPort = static_cast<uint16_t>(std::stoi(connected[1]));
  request(3);
  ASSERT_TRUE(gateway_->waitForOutput("no answer from slave 0x03 on bus1 within 200 ms\n"))
      << gateway_->readStderr();
  int64_t asked = request(1);
  EXPECT_TRUE(testing::waitUntil(
      [&] { return testing::unreadBytesOn(gatewayPort, broker_->port()).value_or(0) > 0; }));
  auto published = answerPayloadFor(1);
  ASSERT_TRUE(published) << gateway_->readStderr();
  EXPECT_EQ(*published, marshalAnswer(slave1Answer(), asked));
}

// A quiet time longer than half of what a request may wait holds nothing: a
// request that comes late in it, dated from the quiet time's beginning, would
// be dropped, though it can still be served.
TEST_F(BusGatewayTest, RequestInAQuietTimeAsLongAsItsWaitIsServed) {
  startGateway(R"("response_timeout_ms": 1000, "turnaround_ms": 1000)");
  request(3);
  ASSERT_TRUE(gateway_->waitForOutput("no answer from slave 0x03 on bus1 within 1000 ms\n"))
      << gateway_->readStderr();
  int64_t asked = request(1);
  auto published = answerPayloadFor(1);
  ASSERT_TRUE(published) << gateway_->readStderr();
  EXPECT_EQ(*published, marshalAnswer(slave1Answer(), asked));
}

TEST_F(BusGatewayTest, LineThatDisappearsIsReopenedWhenItComesBack) {
  request(1);
  ASSERT_TRUE(answerPayloadFor(1));

  meter_.reset();
  pair_->stop();
  ASSERT_TRUE(gateway_->waitForOutput("line bus1 lost: .*; reopening " + pair_->gatewayEnd()))
      << gateway_->readStderr();
  request(1);  // nothing can serve it now
  ASSERT_TRUE(pair_->restart().ok());
  openMeter();
  ASSERT_TRUE(gateway_->waitForOutput("line bus1 reopened: " + pair_->gatewayEnd() +
                                      " after \\d+ ms; requests dropped meanwhile: \\d+\n"))
      << gateway_->readStderr();

  request(1, 52);
  auto answer = answerPayloadFor(1, 1);
  ASSERT_TRUE(answer) << gateway_->readStderr();
  EXPECT_EQ(meter_->received(), buildFC4Frame(1, 52, 2));
  std::string log = gateway_->readStderr();
  std::size_t first = log.find("line bus1 lost");
  EXPECT_EQ(log.find("line bus1 lost", first + 1), std::string::npos) << "once per outage\n" << log;
  EXPECT_TRUE(gateway_->running());
}

TEST_F(BusGatewayTest, ServesAgainAfterTheBrokerRestarts) {
  broker_->stop();
  ASSERT_TRUE(gateway_->waitForOutput("connection lost: ")) << gateway_->readStderr();
  auto [outBefore, errBefore] = gateway_->outputSizes();
  ASSERT_TRUE(broker_->restart().ok());
  ASSERT_TRUE(gateway_->waitForOutput("subscribed to gw/bus1/\\+", 60s, {outBefore, errBefore}))
      << gateway_->readStderr();

  // The recorder's own connection went down with the broker; a fresh one listens.
  recorder_ = std::make_unique<testing::MessageRecorder>(*broker_, "gw/#", "recorder-again");
  request(1);
  ASSERT_TRUE(answerPayloadFor(1)) << gateway_->readStderr();
}

TEST_F(BusGatewayTest, SecondGatewayOnTheSameLineIsRefusedAndTheFirstServesOn) {
  testing::TempDir other;
  auto second = gatewayAtStartUp(
      other,
      fmt::format(R"("lines": [{{"segment": "bus1", "device": "{}"}}])", pair_->gatewayEnd()));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->waitForOutput("line bus1: open " + pair_->gatewayEnd() +
                                    ": the device is held by another process\n$"))
      << second->readStderr();
  request(1);
  ASSERT_TRUE(answerPayloadFor(1)) << gateway_->readStderr();
}

TEST(BusGatewayStartUp, MissingDeviceIsFatalAndNamesIt) {
  testing::TempDir dir;
  std::string device = dir.file("ttyUSB9");
  // TLS comes first in start-up; certificates that load let the line's turn come.
  auto broker = testing::Mosquitto::start();
  ASSERT_TRUE(broker.ok());
  std::string withTls = fmt::format(
      R"({{"ca_cert": "{}", "client_cert": "{}", "client_key": "{}", "lines": [{{"segment": "bus1", "device": "{}"}}]}})",
      (*broker)->caFile(), (*broker)->clientCertFile(), (*broker)->clientKeyFile(), device);
  auto gateway = Process::start({.argv = {testing::binaryPath("quillmar-gateway"), "-c",
                                          dir.write("gateway.json", withTls)}});
  ASSERT_TRUE(gateway.ok());
  auto status = (*gateway)->waitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (testing::ExitStatus{.exited = true, .code = 1}));
  EXPECT_TRUE(
      (*gateway)->waitForOutput("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d line bus1: open " +
                                device + ": no such file or directory\n$"))
      << (*gateway)->readStderr();
}

// A misspelt key would otherwise be ignored without a word: the line runs at
// the default rate, or the fatal line names a value left empty.
TEST(BusGatewayStartUp, UnknownKeysAreNamedWithTheirPlace) {
  testing::TempDir dir;
  const std::string device = dir.file("ttyUSB9");
  const std::string stamp = "\\d\\d:\\d\\d:\\d\\d ";
  const std::string date = "\\d{4}/\\d\\d/\\d\\d ";
  struct Case {
    std::string keys;
    std::string expected;  // the whole of standard error
  };
  const std::vector<Case> cases = {
      {fmt::format(R"("brokr": "mqtt", "lines": [{{"segment": "bus1", "device": "{}",
                     "baudrate": 19200}}])",
                   device),
       "^" + stamp + "quillmar_gateway\\.cpp:\\d+: config: unknown key \"brokr\"\n" + stamp +
           "quillmar_gateway\\.cpp:\\d+: config: unknown key \"baudrate\" in lines\\[0\\]\n" +
           date + stamp + "line bus1: open " + device + ": no such file or directory\n$"},
      {fmt::format(R"("lines": [{{"segmnet": "bus1", "device": "{}"}}])", device),
       "^" + stamp +
           "quillmar_gateway\\.cpp:\\d+: config: unknown key \"segmnet\" in lines\\[0\\]\n" + date +
           stamp + "parsing config: lines\\[0\\]: segment is empty\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    auto gateway = gatewayAtStartUp(dir, c.keys);
    ASSERT_TRUE(gateway);
    EXPECT_TRUE(gateway->waitForOutput(c.expected)) << gateway->readStderr();
  }
}

// Two masters on one line garble each other's frames: a device that another
// process holds exclusively or has locked (as terminal programs do) is
// refused at start-up, and a running gateway holds its own so.
TEST(BusGatewayStartUp, DeviceHeldByAnotherProcessIsRefused) {
  testing::TempDir dir;
  auto pair = testing::PtyPair::start(dir.path());
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  const std::string device = (*pair)->gatewayEnd();
  struct Case {
    const char* what;
    std::function<bool(int fd)> hold;
    bool needsTheExclusiveIoctls = false;
  };
  const std::vector<Case> cases = {
      {"exclusive", [](int fd) { return ::ioctl(fd, TIOCEXCL) == 0; }, true},
      {"locked", [](int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }},
  };
  // qemu-user passes no TIOCGEXCL on, and TIOCEXCL does not stop root's open:
  // under emulation as root, only the lock can show that a device is held.
  const bool ioctlsUnseen = std::getenv("QUILLMAR_TEST_EMULATOR") != nullptr && ::geteuid() == 0;
  for (const Case& c : cases) {
    if (c.needsTheExclusiveIoctls && ioctlsUnseen) continue;
    SCOPED_TRACE(c.what);
    const int held = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(c.hold(held));
    auto gateway = gatewayAtStartUp(
        dir, fmt::format(R"("lines": [{{"segment": "bus1", "device": "{}"}}])", device));
    ::ioctl(held, TIOCNXCL);
    ::close(held);
    ASSERT_TRUE(gateway);
    EXPECT_TRUE(
        gateway->waitForOutput("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d line bus1: open " +
                               device + ": the device is held by another process\n$"))
        << gateway->readStderr();
  }
}

// Started with its standard descriptors closed (by an init or a supervisor
// that starts daemons so), the line's device took descriptor 2 and the meters
// on it were sent the log lines.
TEST(BusGatewayStartUp, ClosedStandardDescriptorsNeverBecomeTheLine) {
  testing::TempDir dir;
  auto certs = testing::makeTestCerts(dir.path());
  ASSERT_TRUE(certs.ok()) << certs.error().message();
  auto pair = testing::PtyPair::start(dir.path());
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  auto meter = testing::ScriptedMeter::open((*pair)->meterEnd(),
                                            [](const Frame&) { return std::optional<Frame>{}; });
  ASSERT_TRUE(meter.ok()) << meter.error().message();
  // Held open by the test too, so the gateway's exit hangs nothing up, and
  // what the test writes after it follows whatever the gateway wrote.
  const int lineEnd = ::open((*pair)->gatewayEnd().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(lineEnd, 0);
  testing::RefusingPort nobody;
  std::string config = fmt::format(
      R"({{"broker": "127.0.0.1", "port": {}, "ca_cert": "{}", "client_cert": "{}",
          "client_key": "{}", "lines": [{{"segment": "bus1", "device": "{}"}}]}})",
      nobody.port(), certs->ca.cert, certs->client.cert, certs->client.key, (*pair)->gatewayEnd());
  auto gateway = Process::start(
      {.argv = {"/bin/sh", "-c", "exec \"$@\" <&- >&- 2>&-", "sh",
                testing::binaryPath("quillmar-gateway"), "-c", dir.write("gateway.json", config)},
       .unsetEnv = {"all_proxy", "ALL_PROXY"}});
  ASSERT_TRUE(gateway.ok());
  auto status = (*gateway)->waitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (testing::ExitStatus{.exited = true, .code = 1}));

  const Frame marker = {0xde, 0xad, 0xbe, 0xef};
  ASSERT_EQ(::write(lineEnd, marker.data(), marker.size()), static_cast<ssize_t>(marker.size()));
  ::close(lineEnd);
  ASSERT_TRUE(testing::waitUntil([&] {
    Frame received = (*meter)->received();
    return received.size() >= marker.size() &&
           std::equal(marker.begin(), marker.end(), received.end() - marker.size());
  }));
  const Frame received = (*meter)->received();
  EXPECT_EQ(received, marker) << std::string(received.begin(), received.end());
}

// A configuration path that is no regular file is refused before it is
// opened: a FIFO held start-up for ever, a device was read until the bound.
TEST(BusGatewayStartUp, ConfigurationThatIsNotARegularFileIsFatal) {
  testing::TempDir dir;
  const std::string fifo = dir.file("gateway.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& [path, kind] :
       {std::pair<std::string, std::string>{fifo, "a FIFO"}, {"/dev/zero", "a character device"}}) {
    auto gateway = Process::start({.argv = {testing::binaryPath("quillmar-gateway"), "-c", path}});
    ASSERT_TRUE(gateway.ok());
    auto status = (*gateway)->waitForExit();
    ASSERT_TRUE(status.has_value()) << path;
    EXPECT_EQ(*status, (testing::ExitStatus{.exited = true, .code = 1}));
    EXPECT_EQ(std::regex_replace((*gateway)->readStderr(),
                                 std::regex("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "), ""),
              "reading config: open " + path + ": not a regular file (" + kind + ")\n");
  }
}

}  // namespace
}  // namespace quillmar::busgw
