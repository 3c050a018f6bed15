#include "gateway/bus_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modbus/modbus_frame.h"

namespace quillmar::busgw {
namespace {

// The envelope as quillmar publishes it, around any list of values.
std::string envelope(const std::string& values) {
  return R"({"data":{"modbus_frame":{"value":[)" + values +
         R"(],"unit":"RAW"}},"timestamp":{"incarnation":1,"system_time":1500000}})";
}

TEST(BusMessages, RequestAsQuillmarPublishesItIsTaken) {
  for (std::string topic : {"modbus/bus1/0x01", "modbus/bus1/0X01", "modbus/bus1/1"}) {
    Result<BusRequest> request = parseRequest(topic, envelope("1,4,0,0,0,2,113,203"));
    ASSERT_TRUE(request.ok()) << topic << ": " << request.error().message();
    EXPECT_EQ(request->slave, 1);
    EXPECT_EQ(request->frame, (Frame{0x01, 0x04, 0x00, 0x00, 0x00, 0x02, 0x71, 0xCB}));
    EXPECT_EQ(request->requestNumber, 1);
  }
  // Another requester's envelope without a number is served all the same.
  Result<BusRequest> unnumbered =
      parseRequest("gw/seg/0x01", R"({"data":{"modbus_frame":{"value":[1,4,0,0,0,2,113,203]}}})");
  ASSERT_TRUE(unnumbered.ok()) << unnumbered.error().message();
  EXPECT_EQ(unnumbered->requestNumber, std::nullopt);
  Result<BusRequest> holding = parseRequest("gw/seg/0x01", envelope("1,3,0,0,0,2,196,11"));
  ASSERT_TRUE(holding.ok()) << holding.error().message();
  EXPECT_EQ(holding->frame, buildReadFrame(1, kReadHoldingRegisters, 0, 2));
  Result<BusRequest> broadcast = parseRequest("gw/seg/0x00", envelope("0,4,0,0,0,2,112,26"));
  ASSERT_TRUE(broadcast.ok()) << broadcast.error().message();
  EXPECT_EQ(broadcast->slave, 0);
}

TEST(BusMessages, MalformedRequestsSayWhatIsWrong) {
  struct Case {
    std::string topic;
    std::string payload;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"gw/bus1/rx", envelope("1,4,0,0,0,2,113,203"),
            "last topic level is not a slave address in hexadecimal"},
           {"gw/bus1/0xf8", envelope("248,4,0,0,0,2,113,203"),
            "slave address 248 is outside 0 to 247"},
           {"gw/bus1/0x01", "not json",
            "json: invalid character 'o' in literal null (expecting 'u')"},
           {"gw/bus1/0x01", "", "json: unexpected end of JSON input"},
           {"gw/bus1/0x01", "{}", "frame of 0 bytes, a request has 8"},
           {"gw/bus1/0x01", envelope("1,4,0,0,0,2,113"), "frame of 7 bytes, a request has 8"},
           {"gw/bus1/0x01", envelope("1,4,0,0,0,2,113,256"), "frame value 256 is no byte"},
           {"gw/bus1/0x01", envelope("1,4,0,0,0,2,113,204"), "CRC mismatch"},
           {"gw/bus1/0x02", envelope("1,4,0,0,0,2,113,203"),
            "frame is for slave 1, the topic for slave 2"},
           {"gw/bus1/0x01", envelope("1,6,0,0,0,2,8,11"), "function 0x06 is not a read"},
       }) {
    Result<BusRequest> request = parseRequest(c.topic, c.payload);
    EXPECT_EQ(request.ok() ? "<taken>" : request.error().message(), c.error)
        << c.topic << " " << c.payload;
  }
}

}  // namespace
}  // namespace quillmar::busgw
