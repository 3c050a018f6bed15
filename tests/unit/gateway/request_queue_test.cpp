#include "gateway/request_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace quillmar::busgw {
namespace {

using namespace std::chrono_literals;

LineRequest requestFor(uint8_t slave) {
  return {slave, {slave}, LineRequest::Clock::now(), std::nullopt};
}

TEST(RequestQueue, KeepsArrivalOrderAndPushesOutTheOldestWhenFull) {
  RequestQueue queue(2);
  EXPECT_FALSE(queue.push(requestFor(1)).has_value());
  EXPECT_FALSE(queue.push(requestFor(2)).has_value());
  std::optional<LineRequest> pushedOut = queue.push(requestFor(3));
  ASSERT_TRUE(pushedOut.has_value());
  EXPECT_EQ(pushedOut->slave, 1);

  std::stop_source stop;
  EXPECT_EQ(queue.pop(stop.get_token(), 0ms)->slave, 2);
  EXPECT_EQ(queue.pop(stop.get_token(), 0ms)->slave, 3);
  EXPECT_FALSE(queue.pop(stop.get_token(), 0ms).has_value());
}

// A pop that is not woken still finds the request when its bound runs out, so
// only the time it took tells a wake-up from the bound: the bound is far longer
// than a wake-up takes on the slowest machine, and the assertion sits well
// below it.
constexpr auto kBound = 5s;
constexpr auto kWokenWithin = kBound / 2;

TEST(RequestQueue, PopWakesForAPushAndForAStop) {
  RequestQueue queue(4);
  std::stop_source stop;
  std::jthread producer([&] {
    std::this_thread::sleep_for(20ms);  // so that the pop below waits first
    queue.push(requestFor(7));
  });
  auto before = std::chrono::steady_clock::now();
  std::optional<LineRequest> taken = queue.pop(stop.get_token(), kBound);
  EXPECT_LT(std::chrono::steady_clock::now() - before, kWokenWithin)
      << "the push, not the bound, ended it";
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->slave, 7);

  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  before = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue.pop(stop.get_token(), kBound).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - before, kWokenWithin)
      << "the stop, not the bound, ended it";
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
