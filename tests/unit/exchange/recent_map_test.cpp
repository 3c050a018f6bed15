#include "exchange/recent_map.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmar {
namespace {

TEST(RecentMap, KeepsTheMostRecentlyUsedEntries) {
  RecentMap<int, std::string> recent(2);
  recent.use(1) = "one";
  recent.use(2) = "two";
  EXPECT_EQ(recent.use(1), "one");  // 1 is now more recent than 2
  recent.use(3) = "three";          // 2 goes
  EXPECT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent.use(1), "one");
  EXPECT_EQ(recent.use(3), "three");
  EXPECT_EQ(recent.use(2), "") << "made again, empty";
  EXPECT_EQ(recent.size(), 2u);
}

}  // namespace
}  // namespace quillmar
