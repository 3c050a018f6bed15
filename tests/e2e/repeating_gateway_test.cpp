// quillmar against a gateway that delivers every numbered answer twice, as a
// bridge or two gateways on one segment do: the store was always right, and
// standard output must be too.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "gateway/bus_messages.h"
#include "modbus/envelope.h"
#include "modbus/topics.h"
#include "mqtt/client.h"
#include "support/client_settings.h"
#include "system_fixture.h"

namespace quillmar::testing {
namespace {

// Answers every request of slaves 1 and 2 with 230.0 in each value, twice,
// each copy naming the request it answers.
class RepeatingGateway {
 public:
  explicit RepeatingGateway(const Mosquitto& broker)
      : client_(std::make_unique<mqtt::Client>(clientSettings(broker, "repeating-gateway"))) {
    auto connected = client_->connect();
    connected->wait();
    EXPECT_FALSE(connected->error().has_value()) << connected->error()->message();
    auto subscribed =
        client_->subscribe("gw/+/+", 0, [](mqtt::Client& client, const mqtt::Message& message) {
          Result<busgw::BusRequest> request = busgw::parseRequest(message.topic, message.payload);
          if (!request || (request->slave != 1 && request->slave != 2)) return;
          const Frame& frame = request->frame;
          unsigned count = frame[4] << 8 | frame[5];
          Frame answer{request->slave, frame[1], static_cast<uint8_t>(2 * count)};
          for (unsigned value = 0; value < count / 2; ++value) appendFloat32(answer, 230.0f);
          if (count % 2 == 1) answer.insert(answer.end(), {0, 0});
          appendCrc16(answer);
          std::string topic = answerTopic("gw", segmentFromTopic(message.topic), request->slave);
          std::string payload = marshalAnswer(answer, request->requestNumber);
          for (int copy = 0; copy < 2; ++copy) client.publish(topic, 0, false, payload);
        });
    subscribed->wait();
    EXPECT_FALSE(subscribed->error().has_value()) << subscribed->error()->message();
  }
  ~RepeatingGateway() { client_->disconnect(std::chrono::milliseconds(250)); }

 private:
  std::unique_ptr<mqtt::Client> client_;
};

size_t countMatches(const std::string& text, const std::string& pattern) {
  std::regex expression(pattern);
  return static_cast<size_t>(
      std::distance(std::sregex_iterator(text.begin(), text.end(), expression), {}));
}

TEST_F(SystemTest, EveryReadingIsPrintedOnceWhenEachAnswerComesTwice) {
  RepeatingGateway gateway(*broker_);
  if (HasFailure()) return;
  startQuillmar("bus1");
  // Three cycles. The last block of each meter is the one whose copy used to
  // be printed: nobody waits for that meter any more when it comes.
  for (int cycle = 0; cycle < 3; ++cycle) {
    auto from = quillmar_->outputSizes();
    ASSERT_TRUE(quillmar_->waitForOutput(readingLine("pump", "Total Active Power", "kW"),
                                         kDefaultWait, from))
        << quillmar_->readStderr();
  }
  ASSERT_TRUE(quillmar_->waitForOutput("unexpected answer from house"))
      << "the copies reached the service";
  quillmar_->stop();

  std::string out = quillmar_->readStdout();
  size_t firstBlock = countMatches(out, readingLine("house", "L1 Voltage", "V"));
  size_t lastBlock = countMatches(out, readingLine("house", "Total Import Active Energy", "kWh"));
  size_t pump = countMatches(out, readingLine("pump", "Total Active Power", "kW"));
  EXPECT_GE(firstBlock, 3u) << out;
  // A cycle that SIGTERM cut short may lack its later lines, never hold more.
  EXPECT_LE(lastBlock, firstBlock) << out;
  EXPECT_GE(lastBlock + 1, firstBlock) << out;
  EXPECT_LE(pump, lastBlock) << out;
  EXPECT_GE(pump + 1, lastBlock) << out;

  std::optional<double> voltage = lastStoredValue("house_L1 Voltage");
  ASSERT_TRUE(voltage.has_value());
  EXPECT_EQ(*voltage, 230.0);
}

}  // namespace
}  // namespace quillmar::testing
