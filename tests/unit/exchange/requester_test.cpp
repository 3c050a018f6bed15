#include "exchange/requester.h"

#include <gtest/gtest.h>

#include <limits>

#include "modbus/topics.h"

namespace quillmar {
namespace {

TEST(RequestTopic, PrefixAndSegmentUnchangedSlaveAsTwoLowerCaseDigits) {
  struct Case {
    const char* prefix;
    const char* segment;
    uint8_t slave;
    const char* topic;
  };
  const Case cases[] = {
      {"gw", "seg1", 1, "gw/seg1/0x01"},
      {"gw", "seg1", 171, "gw/seg1/0xab"},
      {"gw", "seg1", 0x0A, "gw/seg1/0x0a"},
      {"gw", "seg1", 0, "gw/seg1/0x00"},
      {"gw", "seg1", 255, "gw/seg1/0xff"},
      {"", "seg1", 1, "/seg1/0x01"},
      {"gw", "", 1, "gw//0x01"},
      {"a/b", "bus/2", 16, "a/b/bus/2/0x10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requestTopic(c.prefix, c.segment, c.slave), c.topic);
  }
}

TEST(BuildRequest, WorkedRequestBytes) {
  Result<RequestMessage> message = buildRequest("gw", "seg1", 1, 0, 2, 1, 1'500'000);
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(message->topic, "gw/seg1/0x01");
  EXPECT_EQ(message->payload,
            R"({"data":{"modbus_frame":{"value":[1,4,0,0,0,2,113,203],"unit":"RAW"}},)"
            R"("timestamp":{"incarnation":1,"system_time":1500000}})");

  message = buildRequest("gw", "seg1", 16, 0x0048, 4, 42, 7);
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(message->topic, "gw/seg1/0x10");
  EXPECT_EQ(message->payload,
            R"({"data":{"modbus_frame":{"value":[16,4,0,72,0,4,114,158],"unit":"RAW"}},)"
            R"("timestamp":{"incarnation":42,"system_time":7}})");
}

}  // namespace
}  // namespace quillmar
