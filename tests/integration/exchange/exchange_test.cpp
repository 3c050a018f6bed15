// The request publisher and the message handler through a real TLS mosquitto
// that requires client certificates: a request goes out, the broker delivers its
// echo back, the echo sets the start address, and the gateway's answer is
// labelled and handed to the pending wait.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "exchange/requester.h"
#include "exchange/response_handler.h"
#include "modbus/envelope.h"
#include "modbus/modbus_frame.h"
#include "mqtt/client.h"
#include "support/client_settings.h"
#include "support/gateway_sim.h"
#include "support/mosquitto.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/records.h"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using testing::kDefaultWait;

std::optional<Readings> takeWithin(AnswerWait<Readings>& wait, std::chrono::milliseconds bound) {
  return wait.slot().take(std::stop_token{}, std::chrono::steady_clock::now() + bound).value;
}

// Plays the gateway: answers every request it receives on
// "<prefix>/<segment>/rx/0x<slave>", as a gateway that reports the bus does,
// with the given values repeated or cut to the count asked for.
struct ScriptedGateway {
  std::vector<float> values;
  std::atomic<int> requestsSeen{0};
  std::atomic<int> badRequests{0};

  void onMessage(mqtt::Client& client, const mqtt::Message& message) {
    if (message.topic.find("/rx/") != std::string::npos) return;  // its own answers
    Result<mqttPayload> envelope = unmarshalPayload(message.payload);
    if (!envelope) {
      ++badRequests;
      return;
    }
    Frame request = intsToBytes(envelope->Data.ModbusFrame.Value);
    if (!isFC4Request(request) || !hasValidCrc(request) || request[1] != 0x04) {
      ++badRequests;
      return;
    }
    ++requestsSeen;
    uint8_t slave = request[0];
    // As many values as asked for, as a meter answers: two registers each.
    const size_t asked = ((request[4] << 8) | request[5]) / 2;
    Frame response{slave, 0x04, static_cast<uint8_t>(asked * 4)};
    for (size_t k = 0; k < asked; ++k) appendFloat32(response, values[k % values.size()]);
    appendCrc16(response);
    requestPayload answer;
    answer.Value = bytesToInts(response);
    std::string segment = message.topic.substr(3, message.topic.rfind('/') - 3);
    client.publish(fmt::format("gw/{}/rx/0x{:02x}", segment, slave), 0, false,
                   *marshalRequest(answer));
  }
};

class GatewayExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::Mosquitto::start();
    ASSERT_TRUE(started.ok()) << started.error().message();
    broker = std::move(started).value();

    cfg = broker->clientConfig();
    cfg.TopicPrefix = "gw";
    cfg.Devices.push_back(DeviceConfig{1, "meter-1", "seg1", {}});
    Register scaled = testing::makeRegister("Total Power kW", "input", 0x34, 2, 0.001f, "kW");
    cfg.Devices.push_back(DeviceConfig{2, "meter-2", "seg1", {scaled}});

    responses = std::make_unique<handler>(cfg, [this](std::string_view line) {
      std::lock_guard lock(linesMu);
      readingLines.emplace_back(line);
    });
  }

  void TearDown() override {
    for (auto& client : clients) client->disconnect(250ms);
    clients.clear();
  }

  // A connected client of the test broker, already subscribed to `filter`.
  mqtt::Client& connectedClient(const std::string& clientID, const std::string& filter,
                                mqtt::MessageHandler onMessage) {
    clients.push_back(std::make_unique<mqtt::Client>(testing::clientSettings(*broker, clientID)));
    mqtt::Client& client = *clients.back();
    mqtt::TokenPtr connected = client.connect();
    EXPECT_TRUE(connected->waitFor(kDefaultWait));
    EXPECT_FALSE(connected->error().has_value()) << connected->error()->message();
    mqtt::TokenPtr subscribed = client.subscribe(filter, 0, std::move(onMessage));
    EXPECT_TRUE(subscribed->waitFor(kDefaultWait));
    EXPECT_FALSE(subscribed->error().has_value()) << subscribed->error()->message();
    return client;
  }

  mqtt::Client& serviceClient() {
    return connectedClient(
        "quillmar-test", "gw/#",
        [this](mqtt::Client& c, const mqtt::Message& m) { responses->Handle(c, m); });
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(linesMu);
    return readingLines;
  }

  std::unique_ptr<testing::Mosquitto> broker;
  Config cfg;
  std::unique_ptr<handler> responses;
  std::mutex linesMu;
  std::vector<std::string> readingLines;
  ScriptedGateway gateway;
  // Last, so the clients (and their delivery threads) go before what they call.
  std::vector<std::unique_ptr<mqtt::Client>> clients;
};

TEST_F(GatewayExchangeTest, RequestEchoAndAnswerMeetInTheHandler) {
  gateway.values = {230.0f, 229.5f};
  connectedClient("gateway-test", "gw/+/+",
                  [&](mqtt::Client& c, const mqtt::Message& m) { gateway.onMessage(c, m); });
  mqtt::Client& client = serviceClient();
  std::unique_ptr<Requester> requester = NewRequester(client, cfg.TopicPrefix);

  auto wait = responses->waitForResponse("seg1", 1);
  Status sent = requester->ReadInputRegisters("seg1", 1, 0x0034, 4);
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  std::optional<Readings> got = takeWithin(*wait, kDefaultWait);
  ASSERT_TRUE(got.has_value()) << "no answer; broker log:\n" << broker->log();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Name, "Total Active Power");
  EXPECT_EQ((*got)[0].Value, 230.0f);
  EXPECT_EQ((*got)[1].Name, "reg:54");
  EXPECT_EQ((*got)[1].Value, 229.5f);

  // The next request of another slave: its own echo, its own configured labels.
  auto second = responses->waitForResponse("seg1", 2);
  sent = requester->ReadInputRegisters("seg1", 2, 0x34, 2);
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  got = takeWithin(*second, kDefaultWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[0].Name, "Total Power kW");
  EXPECT_EQ((*got)[0].Unit, "kW");
  EXPECT_EQ((*got)[0].Value, 230.0f * 0.001f);

  EXPECT_EQ(gateway.requestsSeen.load(), 2);
  EXPECT_EQ(gateway.badRequests.load(), 0);
  // The lines are written once the readings are handed over.
  ASSERT_TRUE(testing::waitUntil([&] { return lines().size() >= 3; }));
  std::vector<std::string> printed = lines();
  EXPECT_TRUE(printed[0].ends_with(
      " meter-1               Total Active Power                  230.000 W\n"))
      << printed[0];
}

TEST_F(GatewayExchangeTest, SimulatedGatewayAnswersWithPlausibleReadings) {
  std::string simPath = testing::binaryPath("gateway-sim");
  struct stat info {};
  if (::stat(simPath.c_str(), &info) != 0) GTEST_SKIP() << "gateway-sim not built";

  auto sim = testing::startGatewaySim(*broker, {"--client-id", "gateway-sim-test", "--meter", "1"});
  ASSERT_TRUE(sim.ok()) << sim.error().message();

  mqtt::Client& client = serviceClient();
  std::unique_ptr<Requester> requester = NewRequester(client, cfg.TopicPrefix);
  auto wait = responses->waitForResponse("seg1", 1);
  Status sent = requester->ReadInputRegisters("seg1", 1, 0, 6);
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  std::optional<Readings> got = takeWithin(*wait, kDefaultWait);
  ASSERT_TRUE(got.has_value()) << (*sim)->readStderr();
  ASSERT_EQ(got->size(), 3u);
  const char* names[] = {"L1 Voltage", "L2 Voltage", "L3 Voltage"};
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ((*got)[k].Name, names[k]);
    EXPECT_EQ((*got)[k].Unit, "V");
    EXPECT_GT((*got)[k].Value, 200.0f);
    EXPECT_LT((*got)[k].Value, 260.0f);
  }
}

}  // namespace
}  // namespace quillmar
