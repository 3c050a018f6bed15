// The requester over a real, never connected MQTT client: numbering and timing
// are visible without a broker.
#include <gtest/gtest.h>

#include <regex>

#include "exchange/requester.h"

namespace quillmar {
namespace {

mqtt::Settings offlineSettings() {
  mqtt::Settings settings;
  settings.brokerURL = "ssl://127.0.0.1:1";
  settings.clientID = "requester-test";
  return settings;
}

TEST(Requester, NumbersEveryRequestAndCountsMonotonicTime) {
  mqtt::Client client(offlineSettings());
  std::unique_ptr<Requester> requester = NewRequester(client, "gw");
  const std::regex shape(
      R"(\{"data":\{"modbus_frame":\{"value":\[1,4,0,0,0,2,113,203\],"unit":"RAW"\}\},)"
      R"("timestamp":\{"incarnation":([0-9]+),"system_time":([0-9]+)\}\})");
  int64_t lastTime = -1;
  for (int64_t expected = 1; expected <= 3; ++expected) {
    Result<RequestMessage> message = requester->nextRequest("seg1", 1, 0, 2);
    ASSERT_TRUE(message.ok());
    EXPECT_EQ(message->topic, "gw/seg1/0x01");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(message->payload, match, shape)) << message->payload;
    EXPECT_EQ(std::stoll(match[1]), expected);
    int64_t systemTime = std::stoll(match[2]);
    EXPECT_GE(systemTime, lastTime);
    lastTime = systemTime;
  }
}

// The answer's slot learns its request's number before the publication is
// tried: an answer may come before publish returns.
TEST(Requester, FailedPublicationStillUsesUpItsNumberAndTellsItToTheAnswersSlot) {
  mqtt::Client client(offlineSettings());
  std::unique_ptr<Requester> requester = NewRequester(client, "gw");
  Status status = requester->ReadInputRegisters("seg1", 1, 0, 2);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "not Connected");
  auto answer = std::make_shared<AnswerWait<Readings>>();
  status = requester->ReadInputRegisters("seg1", 1, 0, 2, answer);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "not Connected");
  EXPECT_EQ(answer->requestNumber(), 2);
  Result<RequestMessage> next = requester->nextRequest("seg1", 1, 0, 2);
  ASSERT_TRUE(next.ok());
  EXPECT_NE(next->payload.find(R"("incarnation":3,)"), std::string::npos) << next->payload;
  EXPECT_EQ(next->requestNumber, 3);
}

}  // namespace
}  // namespace quillmar
