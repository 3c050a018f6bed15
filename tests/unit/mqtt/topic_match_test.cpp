/*
 * Checks filters against topics through a table of pairs, and separately which filters are refused
 * as malformed.
 */
#include "mqtt/detail/topic_match.h"

#include <gtest/gtest.h>

namespace quillmar::mqtt {
namespace {

struct MatchCase {
  const char* filter;
  const char* topic;
  bool matches;
};

TEST(TopicMatch, Table) {
  // The last three rows show the rule for topics that begin with "$": a wildcard in the first
  // level does not match them, so "#" misses "$SYS/broker", while "$SYS/#" spells out that level
  // and matches.
  const MatchCase cases[] = {
      {"gw/#", "gw/seg1/0x01", true},
      {"gw/#", "gw", true},  // "#" also matches the parent level
      {"gw/#", "gwx/seg1", false},
      {"gw/#", "gw/", true},
      {"/#", "/a", true},
      {"/#", "a", false},
      {"gw/+/0x01", "gw/seg1/0x01", true},
      {"gw/+/0x01", "gw/seg1/x/0x01", false},
      {"gw/+", "gw", false},
      {"gw/+", "gw/", true},  // "+" matches an empty level
      {"+/+", "/x", true},
      {"#", "anything/at/all", true},
      {"a/b", "a/b", true},
      {"a/b", "a/b/c", false},
      {"a/b/c", "a/b", false},
      {"#", "$SYS/broker", false},
      {"+/broker", "$SYS/broker", false},
      {"$SYS/#", "$SYS/broker", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(topicMatches(c.filter, c.topic), c.matches) << c.filter << " vs " << c.topic;
  }
}

TEST(TopicMatch, FilterChecks) {
  EXPECT_EQ(validateFilter("").error().message(), "invalid Topic; empty string");
  EXPECT_EQ(validateFilter("gw/#/x").error().message(),
            "invalid Topic; multi-level wildcard must be last level");
  // Here an empty level follows the wildcard, which is therefore not last; in "/#" the empty level
  // comes first.
  EXPECT_FALSE(validateFilter("#/").ok());
  EXPECT_TRUE(validateFilter("/#").ok());
  EXPECT_TRUE(validateFilter("#").ok());
  EXPECT_TRUE(validateFilter("gw/+/x").ok());
}

}  // namespace
}  // namespace quillmar::mqtt
