#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modbus/modbus_frame.h"
#include "probe/bus_link.h"

namespace quillmar {
namespace {

using Kind = ProbeOutcome::Kind;

Frame withCrc(Frame body) {
  appendCrc16(body);
  return body;
}

TEST(ClassifyAnswer, DataExceptionOrWhyTheFrameIsNoAnswer) {
  const ProbeRequest input{"bus1", 1, 0x04, 0, 2};
  const ProbeRequest holding{"bus1", 1, 0x03, 0, 2};
  Frame damaged = withCrc({1, 4, 4, 0x43, 0x66, 0, 0});
  damaged.back() ^= 1;
  Frame damagedException = withCrc({1, 0x84, 2});
  damagedException.back() ^= 1;
  struct Case {
    const char* label;
    ProbeRequest request;
    Frame frame;
    Kind kind;
    std::string why;
  };
  const Case cases[] = {
      {"data", input, withCrc({1, 4, 4, 0x43, 0x66, 0, 0}), Kind::data, ""},
      {"holding data", holding, withCrc({1, 3, 4, 0, 1, 0, 2}), Kind::data, ""},
      {"exception", input, withCrc({1, 0x84, 2}), Kind::exception, ""},
      {"exception to the holding read", holding, withCrc({1, 0x83, 1}), Kind::exception, ""},
      {"exception to another function", holding, withCrc({1, 0x84, 2}), Kind::unpaired,
       "not an answer to function 0x03"},
      {"another function's data", holding, withCrc({1, 4, 4, 0x43, 0x66, 0, 0}), Kind::unpaired,
       "not an answer to function 0x03"},
      {"byte count that does not fit the length", input, withCrc({1, 4, 6, 0x43, 0x66, 0, 0}),
       Kind::unpaired, "not an answer to function 0x04"},
      {"another block's size", input, withCrc({1, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0}), Kind::unpaired,
       "8 data bytes for 2 registers"},
      {"damaged data", input, damaged, Kind::unpaired, "CRC mismatch"},
      {"damaged exception", input, damagedException, Kind::unpaired,
       "exception frame with a CRC mismatch"},
      {"too short", input, Frame{1, 4}, Kind::unpaired, "not an answer to function 0x04"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(classifyAnswer(c.request, c.frame, why), c.kind) << c.label;
    EXPECT_EQ(why, c.why) << c.label;
  }
}

}  // namespace
}  // namespace quillmar
