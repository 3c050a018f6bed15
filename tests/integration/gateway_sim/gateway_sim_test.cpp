// The simulated bus gateway against a real TLS broker: requests published with
// mosquitto_pub, answers received with the project's MQTT client.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "modbus/envelope.h"
#include "modbus/modbus_frame.h"
#include "mqtt/client.h"
#include "support/message_recorder.h"
#include "support/mosquitto.h"
#include "support/paths.h"
#include "support/process.h"
#include "tls/tls_config.h"

namespace quillmar {
namespace {

using testing::Mosquitto;
using testing::Process;
using testing::ProcessOptions;

constexpr const char* kPrefix = "sim";

std::string envelopeOf(const Frame& frame) {
  requestPayload request;
  request.Value = bytesToInts(frame);
  request.Incarnation = 1;
  auto json = marshalRequest(request);
  EXPECT_TRUE(json.ok());
  return *json;
}

class GatewaySim : public ::testing::Test {
 protected:
  void SetUp() override {
    auto broker = Mosquitto::start();
    ASSERT_TRUE(broker.ok()) << broker.error().message();
    broker_ = std::move(*broker);
    receiver_ = std::make_unique<testing::MessageRecorder>(*broker_, std::string(kPrefix) + "/#",
                                                           "gateway-sim-test-receiver");

    ProcessOptions options;
    // clang-format off
    options.argv = {testing::binaryPath("gateway-sim"),
                    "--broker", broker_->host(), "--port", std::to_string(broker_->port()),
                    "--ca", broker_->caFile(), "--cert", broker_->clientCertFile(),
                    "--key", broker_->clientKeyFile(),
                    "--client-id", "gateway-sim-under-test", "--prefix", kPrefix,
                    "--meter", "1", "--meter", "2", "--silent", "3", "--slow", "4:2000",
                    "--exception", "5"};
    // clang-format on
    options.unsetEnv = {"all_proxy", "ALL_PROXY"};
    auto sim = Process::start(options);
    ASSERT_TRUE(sim.ok()) << sim.error().message();
    sim_ = std::move(*sim);
    ASSERT_TRUE(sim_->waitForOutput("subscribed to sim/\\+/\\+")) << sim_->readStderr();
  }

  void publishWithMosquittoPub(const std::string& topic, const std::string& payload) {
    auto result = testing::runCommand(
        {"mosquitto_pub", "-h", broker_->host(), "-p", std::to_string(broker_->port()), "--cafile",
         broker_->caFile(), "--cert", broker_->clientCertFile(), "--key", broker_->clientKeyFile(),
         "-t", topic, "-m", payload});
    ASSERT_TRUE(result.ok()) << result.error().message();
  }

  enum class Via { projectClient, mosquittoPub };

  // Sends a read request and returns the answer frame published for it.
  Frame read(const std::string& segment, uint8_t slave, uint16_t start, uint16_t count,
             Via via = Via::projectClient, uint8_t function = kReadInputRegisters) {
    std::string slaveLevel = fmt::format("0x{:02x}", slave);
    std::string answerTopic = fmt::format("{}/{}/rx/{}", kPrefix, segment, slaveLevel);
    std::size_t before = countOn(answerTopic);
    std::string topic = fmt::format("{}/{}/{}", kPrefix, segment, slaveLevel);
    std::string payload = envelopeOf(buildReadFrame(slave, function, start, count));
    if (via == Via::mosquittoPub) {
      publishWithMosquittoPub(topic, payload);
    } else {
      receiver_->publish(topic, payload);
    }
    auto answer = receiver_->waitForMessage(answerTopic, before);
    if (!answer) {
      ADD_FAILURE() << "no answer on " << answerTopic << "\n" << sim_->readStderr();
      return {};
    }
    auto envelope = unmarshalPayload(answer->payload);
    EXPECT_TRUE(envelope.ok()) << answer->payload;
    return envelope.ok() ? intsToBytes(envelope->Data.ModbusFrame.Value) : Frame{};
  }

  std::size_t countOn(const std::string& topic) const { return receiver_->countOn(topic); }

  std::unique_ptr<Mosquitto> broker_;
  std::unique_ptr<testing::MessageRecorder> receiver_;
  std::unique_ptr<Process> sim_;
};

std::vector<float> valuesOf(const Frame& answer) {
  std::vector<float> values;
  for (std::size_t offset = 3; offset + 4 <= answer.size() - 2; offset += 4) {
    values.push_back(decodeFloat32(std::span(answer).subspan(offset, 4)));
  }
  return values;
}

TEST_F(GatewaySim, AnswersWithConsistentMeterReadings) {
  // Registers 0 to 79, as much as an SDM630 gives at once: per-phase voltage,
  // current, powers, power factor and angle, the totals, the frequency and
  // the energy counters, each at the meter's own address.
  Frame answer = read("bus1", 1, 0, 80, Via::mosquittoPub);
  ASSERT_EQ(answer.size(), 5u + 160u);
  EXPECT_EQ(answer[0], 1);
  EXPECT_EQ(answer[1], 0x04);
  EXPECT_EQ(answer[2], 160);
  EXPECT_TRUE(hasValidCrc(answer));

  std::vector<float> v = valuesOf(answer);
  ASSERT_EQ(v.size(), 40u);  // value k at address 2k
  double totalP = 0;
  for (int p = 0; p < 3; ++p) {
    float u = v[0 + p], i = v[3 + p], activePower = v[6 + p], s = v[9 + p], q = v[12 + p];
    float pf = v[15 + p];
    SCOPED_TRACE("phase " + std::to_string(p + 1));
    EXPECT_NEAR(u, 230.0, 6.0);
    EXPECT_GE(i, 0.0f);
    EXPECT_LE(i, 20.0f);
    EXPECT_GE(pf, 0.9f);
    EXPECT_LE(pf, 1.0f);
    EXPECT_NEAR(activePower, u * i * pf, 0.01 * u * i + 0.1);
    EXPECT_NEAR(s * s, activePower * activePower + q * q, 0.01 * s * s + 1);
    totalP += activePower;
  }
  EXPECT_NEAR(v[0x34 / 2], totalP, 0.01 * totalP + 0.1);  // Total Active Power
  EXPECT_NEAR(v[0x46 / 2], 50.0, 0.5);                    // Frequency
  EXPECT_EQ(v[0x2C / 2], 0.0f);                           // no quantity there

  // Energy counters only grow; registers without a meaning (0x58 to 0x63) read 0.
  float lastImport = 0;
  for (int round = 0; round < 3; ++round) {
    Frame energy = read("bus1", 1, 0x48, 2);
    ASSERT_EQ(energy.size(), 9u);
    float import = decodeFloat32(std::span(energy).subspan(3, 4));
    EXPECT_GT(import, 0.0f);
    EXPECT_GE(import, lastImport);
    lastImport = import;
  }
  Frame gap = read("bus1", 1, 0x58, 12);
  ASSERT_EQ(gap.size(), 29u);
  EXPECT_TRUE(std::all_of(gap.begin() + 3, gap.end() - 2, [](uint8_t b) { return b == 0; }));

  // Holding registers are read with function 03 from the same table.
  Frame holding = read("bus1", 1, 0x48, 2, Via::projectClient, kReadHoldingRegisters);
  ASSERT_EQ(holding.size(), 9u);
  EXPECT_EQ(holding[1], kReadHoldingRegisters);
  EXPECT_TRUE(hasValidCrc(holding));
  EXPECT_GE(decodeFloat32(std::span(holding).subspan(3, 4)), lastImport);

  // Another segment and slave answer on their own topic; a start in the middle
  // of a value gives its second half first.
  Frame odd = read("bus2", 2, 1, 2);
  ASSERT_EQ(odd.size(), 9u);
  EXPECT_EQ(odd[0], 2);
  EXPECT_TRUE(hasValidCrc(odd));

  EXPECT_TRUE(
      sim_->waitForOutput("sim/bus1/0x01: slave 1 read 80 registers from 0: "
                          "165-byte answer on sim/bus1/rx/0x01"));
  EXPECT_TRUE(sim_->waitForOutput(
      "sim/bus1/0x01: slave 1 read 2 holding registers from 72: 9-byte answer"));
  EXPECT_EQ(sim_->stop(), (testing::ExitStatus{true, 0, 0}));
  EXPECT_NE(sim_->readStderr().find("stopping on SIGTERM"), std::string::npos);
}

TEST_F(GatewaySim, MisbehavingMetersAndBadFrames) {
  // A real bus stays quiet for a silent meter, an absent slave and a damaged
  // frame; the next good request's answer shows none of them was answered.
  Frame damaged = buildFC4Frame(1, 0, 2);
  damaged[7] ^= 0xFF;
  receiver_->publish("sim/bus1/0x01", envelopeOf(damaged));
  receiver_->publish("sim/bus1/0x03", envelopeOf(buildFC4Frame(3, 0, 2)));
  receiver_->publish("sim/bus1/0x09", envelopeOf(buildFC4Frame(9, 0, 2)));
  receiver_->publish("sim/bus1/0x01", "{not json");
  // The slow meter answers after a later request to a prompt one.
  receiver_->publish("sim/bus1/0x04", envelopeOf(buildFC4Frame(4, 0, 2)));
  Frame prompt = read("bus1", 1, 0, 2);
  EXPECT_EQ(prompt.size(), 9u);
  EXPECT_EQ(countOn("sim/bus1/rx/0x01"), 1u);
  EXPECT_EQ(countOn("sim/bus1/rx/0x03"), 0u);
  EXPECT_EQ(countOn("sim/bus1/rx/0x09"), 0u);
  EXPECT_EQ(countOn("sim/bus1/rx/0x04"), 0u);
  auto slow = receiver_->waitForMessage("sim/bus1/rx/0x04");
  ASSERT_TRUE(slow.has_value());

  // An exception meter answers with its function | 0x80 and code 0x04; a
  // quantity beyond one frame is refused with code 0x03 by any meter, and a
  // function other than 03 and 04 with code 0x01.
  struct Case {
    uint8_t slave;
    uint16_t count;
    uint8_t code;
    uint8_t function = kReadInputRegisters;
  };
  for (Case c : {Case{5, 2, 0x04}, Case{1, 126, 0x03}, Case{1, 2, 0x01, 0x02},
                 Case{5, 2, 0x04, kReadHoldingRegisters}}) {
    Frame refusal = read("bus1", c.slave, 0, c.count, Via::projectClient, c.function);
    ASSERT_EQ(refusal.size(), 5u);
    EXPECT_EQ(refusal[0], c.slave);
    EXPECT_EQ(refusal[1], c.function | 0x80);
    EXPECT_EQ(refusal[2], c.code);
    EXPECT_TRUE(hasValidCrc(refusal));
  }

  std::string log = sim_->readStderr();
  for (const char* line :
       {"sim/bus1/0x01: bad CRC, no answer",
        "sim/bus1/0x03: slave 3 read 2 registers from 0: silent",
        "sim/bus1/0x09: slave 9 read 2 registers from 0: no such meter",
        "sim/bus1/0x01: bad envelope, ignored", "9-byte answer after 2000 ms on sim/bus1/rx/0x04",
        "exception 0x04 (slave device failure)"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST(GatewaySimCommandLine, HelpAndErrors) {
  auto help = testing::runCommand({testing::binaryPath("gateway-sim"), "--help"});
  ASSERT_TRUE(help.ok()) << help.error().message();
  EXPECT_NE(help->find("--slow SLAVE:MS"), std::string::npos) << *help;

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<std::string> tls = {"--ca", "a", "--cert", "b", "--key", "c"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), tls.begin(), tls.end());
    return args;
  };
  const std::vector<Case> cases = {
      {with({"--meter", "0"}), "invalid slave address \"0\" (1-255)"},
      {with({"--meter", "1:fast"}), "unknown meter mode \"fast\""},
      {with({"--slow", "2"}), "--slow wants SLAVE:MS, got \"2\""},
      {with({"--meter", "1", "--port", "70000"}), "invalid port \"70000\""},
      {with({"--bogus", "1"}), "unknown option --bogus"},
      {with({"--meter"}), "option --meter needs a value"},
      {with({}), "no meter given"},
      {{"--meter", "1"}, "--ca, --cert and --key are required"},
  };
  for (const Case& c : cases) {
    ProcessOptions options;
    options.argv = {testing::binaryPath("gateway-sim")};
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    auto sim = Process::start(options);
    ASSERT_TRUE(sim.ok()) << sim.error().message();
    auto status = (*sim)->waitForExit();
    ASSERT_TRUE(status.has_value()) << c.message;
    EXPECT_EQ(*status, (testing::ExitStatus{true, 2, 0})) << c.message;
    EXPECT_NE((*sim)->readStderr().find(c.message), std::string::npos) << c.message << "\n"
                                                                       << (*sim)->readStderr();
  }
}

}  // namespace
}  // namespace quillmar
