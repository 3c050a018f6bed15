/*
 * Checks that RequestQueue is first in, first out with a fixed capacity, and that the request it
 * pushes out goes back to the caller.
 */
#include "gateway/request_queue.h"

#include <gtest/gtest.h>

namespace quillmar::busgw {
namespace {

LineRequest requestFor(uint8_t slave) {
  return {slave, {slave}, LineRequest::Clock::now(), std::nullopt};
}

// With room for two, pushing 3 returns request 1; pop then gives 2, 3 and, once empty, nullopt.
TEST(RequestQueue, KeepsArrivalOrderAndPushesOutTheOldestWhenFull) {
  RequestQueue queue(2);
  EXPECT_FALSE(queue.push(requestFor(1)).has_value());
  EXPECT_FALSE(queue.push(requestFor(2)).has_value());
  std::optional<LineRequest> pushedOut = queue.push(requestFor(3));
  ASSERT_TRUE(pushedOut.has_value());
  EXPECT_EQ(pushedOut->slave, 1);

  EXPECT_EQ(queue.pop()->slave, 2);
  EXPECT_EQ(queue.pop()->slave, 3);
  EXPECT_FALSE(queue.pop().has_value());
}

TEST(RequestQueue, TakeAllEmptiesIt) {
  RequestQueue queue(4);
  queue.push(requestFor(1));
  queue.push(requestFor(2));
  EXPECT_EQ(queue.takeAll().size(), 2u);
  EXPECT_TRUE(queue.takeAll().empty());
}

}  // namespace
}  // namespace quillmar::busgw
