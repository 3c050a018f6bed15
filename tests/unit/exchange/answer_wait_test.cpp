// The answer's wait: one wait for the answer and the publication's outcome, on
// an executor that it never blocks.

#include "exchange/answer_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using Wait = AnswerWait<int>;

struct AnswerCase {
  const char* name;
  // Runs on a thread of its own while the test thread waits in awaitAnswer.
  std::function<void(Wait&, std::stop_source&)> peer;
  Wait::Outcome expected;
  std::string error = {};
};

TEST(AnswerWait, WaitsOnceForTheAnswerAndThePublication) {
  // Long enough that a peer thread preempted between its two calls is not late.
  constexpr auto timeout = 200ms;
  const AnswerCase cases[] = {
      {"published, then answered",
       [](Wait& wait, std::stop_source&) {
         wait.publicationDone(std::nullopt);
         wait.slot().put(7);
       },
       Wait::Outcome::value},
      {"answered before the publication was reported",
       [](Wait& wait, std::stop_source&) {
         wait.slot().put(7);
         wait.publicationDone(std::nullopt);
       },
       Wait::Outcome::value},
      {"the publication failed",
       [](Wait& wait, std::stop_source&) { wait.publicationDone(Error("not Connected")); },
       Wait::Outcome::publicationFailed, "not Connected"},
      {"published, never answered",
       [](Wait& wait, std::stop_source&) { wait.publicationDone(std::nullopt); },
       Wait::Outcome::timeout},
      // The time limit counts from the publication's completion: a publication
      // that takes longer than the limit still gets its answer.
      {"a slow publication, then answered",
       [&](Wait& wait, std::stop_source&) {
         std::this_thread::sleep_for(4 * timeout);
         wait.publicationDone(std::nullopt);
         wait.slot().put(7);
       },
       Wait::Outcome::value},
      {"a slow publication that fails",
       [&](Wait& wait, std::stop_source&) {
         std::this_thread::sleep_for(4 * timeout);
         wait.publicationDone(Error("publish was broken by timeout"));
       },
       Wait::Outcome::publicationFailed, "publish was broken by timeout"},
      {"stopped while the publication is pending",
       [](Wait&, std::stop_source& stop) { stop.request_stop(); }, Wait::Outcome::cancelled},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto wait = std::make_shared<Wait>();
    std::stop_source stop;
    boost::asio::io_context io;
    std::optional<Wait::Taken> result;
    boost::asio::co_spawn(
        io, awaitAnswer(wait, stop.get_token(), timeout),
        [&](std::exception_ptr, Wait::Taken taken) { result = std::move(taken); });
    std::thread peer([&] { c.peer(*wait, stop); });
    io.run();
    peer.join();
    ASSERT_TRUE(result);
    Wait::Taken& taken = *result;
    EXPECT_EQ(taken.outcome, c.expected);
    if (c.expected == Wait::Outcome::value) {
      EXPECT_EQ(taken.value, 7);
    }
    if (!c.error.empty()) {
      ASSERT_TRUE(taken.error);
      EXPECT_EQ(taken.error->message(), c.error);
    }
  }
}

// The message handler runs on the waiter's own executor: putting the answer
// there resumes the waiter in place, with no other thread involved.
TEST(AnswerWait, AnAnswerPutOnTheWaitersExecutorEndsTheWaitInPlace) {
  auto wait = std::make_shared<Wait>();
  boost::asio::io_context io;
  std::optional<Wait::Taken> result;
  boost::asio::co_spawn(io, awaitAnswer(wait, std::stop_token{}, 1h),
                        [&](std::exception_ptr, Wait::Taken taken) { result = std::move(taken); });
  bool endedInsideThePut = false;
  boost::asio::post(io, [&] {
    wait->publicationDone(std::nullopt);
    wait->slot().put(7);
    // The waiter has already run on: it can publish its next request before
    // the handler that put the answer returns.
    endedInsideThePut = result.has_value();
  });
  io.run_for(30s);  // ends at once when the put wakes the wait, long before its hour
  ASSERT_TRUE(result) << "the put did not end the wait";
  EXPECT_TRUE(endedInsideThePut);
  EXPECT_EQ(result->outcome, Wait::Outcome::value);
  EXPECT_EQ(result->value, 7);
}

struct Ended {
  Wait::Taken taken;
  Wait::Clock::time_point at;
};

// The poller's way: one waiter, one request's wait after the other.
boost::asio::awaitable<void> waitInTurn(std::vector<std::shared_ptr<Wait>> waits,
                                        Wait::Clock::duration timeout, std::vector<Ended>& ended,
                                        std::atomic<size_t>& endedCount) {
  const auto executor = co_await boost::asio::this_coro::executor;
  AnswerWaiter<int> waiter(executor);
  for (const std::shared_ptr<Wait>& wait : waits) {
    Wait::Taken taken = co_await waiter.wait(wait, std::stop_token{}, timeout);
    ended.push_back({std::move(taken), Wait::Clock::now()});
    ++endedCount;
  }
}

// The waiter's timer outlives a wait: each request's time-out must still count
// from its own publication, neither cut short by the timer set for an earlier
// request nor lost behind it.
TEST(AnswerWait, OneWaiterKeepsTheTimeOutOfEachRequest) {
  constexpr auto timeout = 200ms;
  auto answered = std::make_shared<Wait>();
  auto unanswered = std::make_shared<Wait>();
  auto answeredLater = std::make_shared<Wait>();
  boost::asio::io_context io;
  std::vector<Ended> ended;
  std::atomic<size_t> endedCount = 0;
  boost::asio::co_spawn(
      io, waitInTurn({answered, unanswered, answeredLater}, timeout, ended, endedCount),
      boost::asio::detached);
  Wait::Clock::time_point unansweredPublished;
  std::thread peer([&] {
    answered->publicationDone(std::nullopt);
    answeredLater->publicationDone(std::nullopt);
    // Half a time-out late: the timer set for the first wait then expires
    // while the second one waits.
    std::this_thread::sleep_for(timeout / 2);
    unansweredPublished = Wait::Clock::now();
    unanswered->publicationDone(std::nullopt);
    answered->slot().put(1);
    // While the third one waits.
    for (auto giveUp = Wait::Clock::now() + 30s; endedCount < 2 && Wait::Clock::now() < giveUp;) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(timeout / 4);
    answeredLater->slot().put(3);
  });
  io.run_for(30s);
  peer.join();
  ASSERT_EQ(ended.size(), 3u);
  EXPECT_EQ(ended[0].taken.outcome, Wait::Outcome::value);
  EXPECT_EQ(ended[1].taken.outcome, Wait::Outcome::timeout);
  EXPECT_GE(ended[1].at - unansweredPublished, timeout);
  EXPECT_EQ(ended[2].taken.outcome, Wait::Outcome::value);
  EXPECT_EQ(ended[2].taken.value, 3);
}

}  // namespace
}  // namespace quillmar
