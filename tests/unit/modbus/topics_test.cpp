#include "modbus/topics.h"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

TEST(SegmentFromTopic, TheLevelBeforeTheSlaveOrBeforeRx) {
  struct Case {
    const char* topic;
    const char* segment;
  };
  const Case cases[] = {
      {"gw/bus1/0x01", "bus1"},          // a request (and its echo)
      {"gw/bus1/rx/0x01", "bus1"},       // the gateway's answer
      {"site/gw/bus2/rx/0x01", "bus2"},  // a prefix of two levels
      {"gw/rx/0x01", "gw"},
      {"gw/0x01", "gw"},
      {"rx/0x01", ""},
      {"0x01", ""},
      {"/0x01", ""},
      {"gw//0x01", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(segmentFromTopic(c.topic), c.segment) << '"' << c.topic << '"';
  }
}

}  // namespace
}  // namespace quillmar
