#include "exchange/requester.h"

#include <gtest/gtest.h>

#include <limits>

namespace quillmar {
namespace {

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

  message = buildRequest("gw", "seg1", 1, 0, 2, 3, 9, kReadHoldingRegisters);
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(message->payload,
            R"({"data":{"modbus_frame":{"value":[1,3,0,0,0,2,196,11],"unit":"RAW"}},)"
            R"("timestamp":{"incarnation":3,"system_time":9}})");
}

}  // namespace
}  // namespace quillmar
