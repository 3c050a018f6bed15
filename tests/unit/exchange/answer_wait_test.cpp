// The answer's wait: one wait for the answer and the publication's outcome, on
// an executor that it never blocks.

#include "exchange/answer_wait.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace quillmar
