#include "modbus/envelope.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmar {
namespace {

TEST(MarshalRequest, CompactFixedShape) {
  requestPayload request;
  request.Value = {1, 4, 0, 0, 0, 2, 113, 203};
  request.Incarnation = 1;
  request.SystemTime = 1500000;
  Result<std::string> json = marshalRequest(request);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"data":{"modbus_frame":{"value":[1,4,0,0,0,2,113,203],"unit":"RAW"}},)"
                   R"("timestamp":{"incarnation":1,"system_time":1500000}})");

  request.Incarnation = std::numeric_limits<int64_t>::max();
  request.SystemTime = std::numeric_limits<int64_t>::min();
  EXPECT_NE(marshalRequest(request)->find(
                R"("incarnation":9223372036854775807,"system_time":-9223372036854775808})"),
            std::string::npos);

  request.Unit = "a\"b\\c\x01\x1f";
  EXPECT_NE(marshalRequest(request)->find(R"("unit":"a\"b\\c\u0001\u001f"})"), std::string::npos)
      << *marshalRequest(request);
}

TEST(MarshalRequest, RoundTripsThroughTheReader) {
  requestPayload request;
  request.Value = bytesToInts(Frame{0x10, 0x04, 0x00, 0x48, 0x00, 0x04, 0x72, 0x9E});
  Result<mqttPayload> back = unmarshalPayload(*marshalRequest(request));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Data.ModbusFrame.Value, request.Value);
  EXPECT_EQ(back->Data.ModbusFrame.Unit, "RAW");
}

// A probe's request says so at the end; only a true "probe" member is the mark.
TEST(RequestEnvelope, ProbeMarkIsWrittenLastAndReadOnlyWhenTrue) {
  requestPayload request;
  request.Value = {1, 4, 0, 0, 0, 2, 113, 203};
  request.Incarnation = 5;
  request.Probe = true;
  Result<std::string> json = marshalRequest(request);
  ASSERT_TRUE(json.ok());
  EXPECT_TRUE(json->ends_with(R"("system_time":0},"probe":true})")) << *json;
  Result<ReceivedFrame> back = unmarshalReceived(*json);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(back->probe);
  EXPECT_EQ(back->requestNumber, 5);
  EXPECT_EQ(back->frame, intsToBytes(request.Value));

  const char* frame = R"({"data":{"modbus_frame":{"value":[1,4,0,0,0,2,113,203]}})";
  for (const auto& [rest, marked] : std::vector<std::pair<std::string, bool>>{
           {"", false},
           {R"(,"Probe":true)", true},
           {R"(,"probe":false)", false},
           {R"(,"probe":1)", false},
           {R"(,"probe":"true")", false},
           {R"(,"probe":{"probe":true})", false},
           {R"(,"probe":true,"probe":null)", false},
       }) {
    std::string payload = frame + rest + "}";
    Result<ReceivedFrame> got = unmarshalReceived(payload);
    ASSERT_TRUE(got.ok()) << payload << ": " << got.error().message();
    EXPECT_EQ(got->probe, marked) << payload;
    EXPECT_EQ(got->frame.size(), 8u) << payload;
  }
}

TEST(IntsToBytes, KeepsTheLowestEightBits) {
  std::vector<int64_t> ints{
      1, 4, 256, -1, 300, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  EXPECT_EQ(intsToBytes(ints), (Frame{0x01, 0x04, 0x00, 0xFF, 0x2C, 0x00, 0xFF}));
  EXPECT_EQ(bytesToInts(Frame{0x00, 0x7F, 0x80, 0xFF}), (std::vector<int64_t>{0, 127, 128, 255}));
}

struct GoodCase {
  const char* payload;
  std::vector<int64_t> value;
};

TEST(UnmarshalPayload, AcceptedEnvelopes) {
  const GoodCase cases[] = {
      {R"({"data":{"modbus_frame":{"value":[1,4,0,52,0,2,48,5],"unit":"RAW"}},)"
       R"("timestamp":{"incarnation":1,"system_time":2}})",
       {1, 4, 0, 52, 0, 2, 48, 5}},
      {" \t\r\n{\"data\":{\"modbus_frame\":{\"value\":[1,4]}}}\n ", {1, 4}},
      {R"({"DATA":{"Modbus_Frame":{"VALUE":[7],"Unit":"x"}}})", {7}},
      // The last occurrence wins, whatever the case of its name.
      {R"({"data":{"modbus_frame":{"value":[1],"value":[2,3]}}})", {2, 3}},
      {R"({"data":{"modbus_frame":{"value":[1]}},"Data":{"modbus_frame":{"value":[9]}}})", {9}},
      {R"({"data":{"modbus_frame":{"value":[1]},"modbus_frame":null}})", {}},
      {R"({"data":{"modbus_frame":{"value":[1,null,-1,300]}}})", {1, 0, -1, 300}},
      {R"({"data":{"modbus_frame":{"value":[-9223372036854775808,9223372036854775807]}}})",
       {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}},
      // Empty frames, no error.
      {"null", {}},
      {"{}", {}},
      {R"({"data":null})", {}},
      {R"({"data":{}})", {}},
      {R"({"data":{"modbus_frame":null}})", {}},
      {R"({"data":{"modbus_frame":{"value":null,"unit":null}}})", {}},
      {R"({"data":{"modbus_frame":{"value":[]}}})", {}},
      // Other members are skipped at every level, whatever they hold.
      {R"({"x":[{"y":1.5e300}],"data":{"z":"s","modbus_frame":{"value":[4],"w":{}}}})", {4}},
      {R"({"datas":{"modbus_frame":{"value":[4]}},"data_":1})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Result<mqttPayload> got = unmarshalPayload(c.payload);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Data.ModbusFrame.Value, c.value);
  }
}

TEST(UnmarshalPayload, RequestNumbersAreTakenWhenWholeAndOtherwiseAbsent) {
  struct Case {
    std::optional<int64_t> requestNumber;
    std::optional<int64_t> answeredRequestNumber;
  };
  const char* frame = R"("data":{"modbus_frame":{"value":[1,4,0,0,0,2,113,203]}})";
  auto with = [&](const std::string& rest) { return "{" + std::string(frame) + rest + "}"; };
  const std::vector<std::pair<std::string, Case>> cases = {
      {with(""), {std::nullopt, std::nullopt}},
      {with(R"(,"timestamp":{"incarnation":7,"system_time":2})"), {7, std::nullopt}},
      {with(R"(,"request":{"incarnation":9223372036854775807})"),
       {std::nullopt, std::numeric_limits<int64_t>::max()}},
      {with(R"(,"Request":{"INCARNATION":-3},"timestamp":{"incarnation":0})"), {0, -3}},
      // The last occurrence wins, also when it is no number.
      {with(R"(,"request":{"incarnation":1},"request":{"incarnation":2})"), {std::nullopt, 2}},
      {with(R"(,"request":{"incarnation":1,"incarnation":"1"})"), {std::nullopt, std::nullopt}},
      {with(R"(,"request":{"incarnation":1},"request":null)"), {std::nullopt, std::nullopt}},
      // Of another shape: not there, and no error.
      {with(R"(,"request":{"incarnation":1.5})"), {std::nullopt, std::nullopt}},
      {with(R"(,"request":{"incarnation":9223372036854775808})"), {std::nullopt, std::nullopt}},
      {with(R"(,"request":{"incarnation":[1]})"), {std::nullopt, std::nullopt}},
      {with(R"(,"request":{"incarnation":{"n":1}})"), {std::nullopt, std::nullopt}},
      {with(R"(,"request":[{"incarnation":1}])"), {std::nullopt, std::nullopt}},
      {with(R"(,"request":"1","timestamp":true)"), {std::nullopt, std::nullopt}},
      // Only at the top level.
      {R"({"data":{"request":{"incarnation":4},"modbus_frame":{"value":[1]}}})",
       {std::nullopt, std::nullopt}},
  };
  for (const auto& [payload, c] : cases) {
    SCOPED_TRACE(payload);
    Result<mqttPayload> got = unmarshalPayload(payload);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_FALSE(got->Data.ModbusFrame.Value.empty());
    EXPECT_EQ(got->Incarnation, c.requestNumber);
    EXPECT_EQ(got->RequestIncarnation, c.answeredRequestNumber);
    Result<ReceivedFrame> received = unmarshalReceived(payload);
    ASSERT_TRUE(received.ok());
    EXPECT_EQ(received->frame, intsToBytes(got->Data.ModbusFrame.Value));
    EXPECT_EQ(received->requestNumber, c.requestNumber);
    EXPECT_EQ(received->answeredRequestNumber, c.answeredRequestNumber);
  }
}

TEST(MarshalAnswer, NamesTheRequestOnlyWhenItHadANumber) {
  const Frame answer{1, 4, 2, 0x43, 0x66, 0xAB, 0xCD};
  EXPECT_EQ(marshalAnswer(answer, std::nullopt),
            R"({"data":{"modbus_frame":{"value":[1,4,2,67,102,171,205],"unit":"RAW"}}})");
  std::string numbered = marshalAnswer(answer, 42);
  EXPECT_EQ(numbered, R"({"data":{"modbus_frame":{"value":[1,4,2,67,102,171,205],"unit":"RAW"}},)"
                      R"("request":{"incarnation":42}})");
  Result<ReceivedFrame> back = unmarshalReceived(numbered);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->frame, answer);
  EXPECT_EQ(back->answeredRequestNumber, 42);
  EXPECT_EQ(back->requestNumber, std::nullopt);
  // The payload decoder takes the gateway's answer as it is sent.
  Result<mqttPayload> payload = unmarshalPayload(numbered);
  ASSERT_TRUE(payload.ok()) << payload.error().message();
  EXPECT_EQ(intsToBytes(payload->Data.ModbusFrame.Value), answer);
  EXPECT_EQ(payload->RequestIncarnation, 42);
}

// The envelope as quillmar and its gateway write it is read by a shortcut;
// it and every near miss must come out as the general reader has it.
TEST(UnmarshalReceived, WrittenShapesAndNearMissesReadAsTheGeneralReaderReadsThem) {
  const std::string head = R"({"data":{"modbus_frame":{"value":)";
  const std::string frame = head + R"([1,4,0,0,0,2,113,203],"unit":"RAW"}})";
  const std::string stamp = R"(,"timestamp":{"incarnation":7,"system_time":2})";
  const std::vector<std::string> payloads = {
      frame + "}",
      frame + stamp + "}",
      frame + stamp + R"(,"probe":true})",
      frame + R"(,"request":{"incarnation":-3}})",
      frame + stamp + R"(,"request":{"incarnation":9223372036854775807},"probe":true})",
      head + R"([],"unit":""}}})",
      head + R"([0,-0,-1,300,9223372036854775807,-9223372036854775808],"unit":"x y"}}})",
      // Near misses, each for the general reader.
      frame + stamp + R"(,"probe":true,"probe":false})",
      frame + R"(,"request":{"incarnation":1},"timestamp":{"incarnation":2,"system_time":0}})",
      frame + R"(,"timestamp":{"incarnation":7}})",
      frame + R"(,"timestamp":{"incarnation":9223372036854775808,"system_time":2}})",
      frame + R"(,"timestamp":{"incarnation":1.5,"system_time":2}})",
      frame + R"(,"timestamp":{"incarnation":7,"system_time":2e3}})",
      frame + R"(,"timestamp":{"incarnation":07,"system_time":2}})",
      frame + R"(,"request":{"incarnation":-}})",
      frame + R"(,"probe":false})",
      frame + "} ",
      frame + "}}",
      frame,
      head + R"([1,04],"unit":"RAW"}}})",
      head + R"([1,4.0],"unit":"RAW"}}})",
      head + R"([1,4,],"unit":"RAW"}}})",
      head + R"([1,9223372036854775808],"unit":"RAW"}}})",
      head + R"([1,-9223372036854775809],"unit":"RAW"}}})",
      head + R"([1,18446744073709551616],"unit":"RAW"}}})",
      head + R"([1,00000000000000000001],"unit":"RAW"}}})",
      head + R"([1,-00],"unit":"RAW"}}})",
      head + R"([1,null],"unit":"RAW"}}})",
      head + R"([1,4],"unit":"R"W"}}})",
      head + R"([1,4],"unit":"R"}}})",
      head + "[1,4],\"unit\":\"\x01\"}}}",
      head + R"([1,4],"unit":5}}})",
      head + R"([1,4],"Unit":"RAW"}}})",
      head + R"([1,4]}}})",
  };
  for (const std::string& payload : payloads) {
    SCOPED_TRACE(payload);
    Result<ReceivedFrame> got = unmarshalReceived(payload);
    Result<mqttPayload> general = unmarshalPayload(payload);
    ASSERT_EQ(got.ok(), general.ok());
    if (!got.ok()) {
      EXPECT_EQ(got.error().message(), general.error().message());
      continue;
    }
    EXPECT_EQ(got->frame, intsToBytes(general->Data.ModbusFrame.Value));
    EXPECT_EQ(got->requestNumber, general->Incarnation);
    EXPECT_EQ(got->answeredRequestNumber, general->RequestIncarnation);
  }
  EXPECT_TRUE(unmarshalReceived(payloads[2])->probe);
  EXPECT_FALSE(unmarshalReceived(payloads[7])->probe);
}

struct BadCase {
  const char* payload;
  const char* messagePart;
};

TEST(UnmarshalPayload, RejectedEnvelopes) {
  const BadCase cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {R"({"data":)", "unexpected end of JSON input"},
      {"not json", "invalid character"},
      {"{} {}", "invalid character"},
      {"{}x", "invalid character"},
      {R"({"data":{"modbus_frame":{"value":[1,4],"unit":5}}})", "unit"},
      {R"({"data":{"modbus_frame":{"value":[1,4],"unit":true}}})", "unit"},
      {R"({"data":{"modbus_frame":{"value":"0104"}}})", "value"},
      {R"({"data":{"modbus_frame":{"value":{"0":1}}}})", "value"},
      {R"({"data":{"modbus_frame":{"value":[1,"4"]}}})", "string"},
      {R"({"data":{"modbus_frame":{"value":[1,4.0]}}})", "4.0"},
      {R"({"data":{"modbus_frame":{"value":[1,1e2]}}})", "1e2"},
      {R"({"data":{"modbus_frame":{"value":[9223372036854775808]}}})", "9223372036854775808"},
      {R"({"data":{"modbus_frame":{"value":[[1]]}}})", "array"},
      {R"({"data":{"modbus_frame":"frame"}})", "modbus_frame"},
      {R"({"data":[1,4]})", "data"},
      {"[1,4]", "array"},
      {"42", "number"},
      // A bad member fails the decoding even when a later one would be good.
      {R"({"data":{"modbus_frame":{"unit":1,"unit":"RAW","value":[1]}}})", "unit"},
      {R"({"data":7,"data":{"modbus_frame":{"value":[1]}}})", "data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Result<mqttPayload> got = unmarshalPayload(c.payload);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message().find(c.messagePart), std::string::npos)
        << got.error().message();
  }
}

TEST(UnmarshalPayload, QuotesPayloadCharactersEscaped) {
  Result<mqttPayload> got = unmarshalPayload(std::string("{\x01}", 3));
  ASSERT_FALSE(got.ok());
  const std::string& message = got.error().message();
  EXPECT_NE(message.find("\\x01"), std::string::npos) << message;
  for (char c : message) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << message;
}

}  // namespace
}  // namespace quillmar
