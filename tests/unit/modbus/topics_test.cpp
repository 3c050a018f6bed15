/*
 * Fixes how MQTT topics are built for requests and answers, and how the slave and segment are read
 * back from one. The readers work from the end of the topic, so a prefix may have several levels.
 */
#include "modbus/topics.h"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

TEST(RequestTopic, PrefixAndSegmentUnchangedSlaveAsTwoLowerCaseDigits) {
  struct Case {
    const char* prefix;
    const char* segment;
    uint8_t slave;
    const char* topic;
  };
  // Empty parts keep their slash, so the number of levels does not change.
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

// The extra "rx" level keeps answers apart from requests, while the slave stays last for
// slaveFromTopic.
TEST(AnswerTopic, ALevelBelowTheRequests) {
  EXPECT_EQ(answerTopic("modbus", "bus1", 0x0a), "modbus/bus1/rx/0x0a");
}

TEST(SlaveFromTopic, LastLevelAsHexadecimal) {
  struct Case {
    const char* topic;
    // Wider than a slave address: 256 and -1 come back as they are, so a caller that needs 0 to
    // 255 has to check the range.
    std::optional<int64_t> slave;
  };
  // One optional 0x is dropped, then a signed 32-bit hexadecimal number must fill the level. Hence
  // 0x-1 is read but -0x1 is not, and 7fffffff fits but 80000000 does not.
  const Case cases[] = {
      {"gw/seg1/0x01", 1},
      {"gw/seg1/0X01", 1},
      {"gw/seg1/01", 1},
      {"1", 1},
      {"gw/0x1F", 31},
      {"gw/1f", 31},
      {"gw/seg1/rx/0xAB", 171},
      {"gw/0x100", 256},
      {"gw/-1", -1},
      {"gw/+7f", 127},
      {"gw/0x-1", -1},
      {"gw/7fffffff", 2147483647},
      {"gw/-80000000", -2147483648LL},
      {"gw/00000000000000000000001", 1},
      {"gw/0x", std::nullopt},
      {"gw/0x0x1", std::nullopt},
      {"gw/80000000", std::nullopt},
      {"gw/-80000001", std::nullopt},
      {"gw/ffffffffffffffffffff", std::nullopt},
      {"gw/seg1", std::nullopt},
      {"gw/seg1/rx", std::nullopt},
      {"gw/seg1/", std::nullopt},
      {"", std::nullopt},
      {"gw/-", std::nullopt},
      {"gw/-0x1", std::nullopt},
      {"gw/1_0", std::nullopt},
      {"gw/ 1", std::nullopt},
      {"gw/1 ", std::nullopt},
      {"gw/0x01/", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slaveFromTopic(c.topic), c.slave) << '"' << c.topic << '"';
  }
}

TEST(SegmentFromTopic, TheLevelBeforeTheSlaveOrBeforeRx) {
  struct Case {
    const char* topic;
    const char* segment;
  };
  // An "rx" just before the slave is skipped once, whatever precedes it. With nothing left before
  // it, the segment is empty.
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
