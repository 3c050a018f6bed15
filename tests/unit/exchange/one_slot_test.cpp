// The answer's wait: one wait for the answer and the publication's outcome, on
// an executor that it never blocks.

#include "exchange/one_slot.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "exchange/answer_wait.h"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using Slot = OneSlot<int>;

struct AnswerCase {
  const char* name;
  // Runs on a thread of its own while the test thread waits in awaitAnswer.
  std::function<void(Slot&, std::stop_source&)> peer;
  Slot::Outcome expected;
  std::string error = {};
};

TEST(OneSlotAnswer, WaitsOnceForTheAnswerAndThePublication) {
  // Long enough that a peer thread preempted between its two calls is not late.
  constexpr auto timeout = 200ms;
  const AnswerCase cases[] = {
      {"published, then answered",
       [](Slot& slot, std::stop_source&) {
         slot.publicationDone(std::nullopt);
         slot.put(7);
       },
       Slot::Outcome::value},
      {"answered before the publication was reported",
       [](Slot& slot, std::stop_source&) {
         slot.put(7);
         slot.publicationDone(std::nullopt);
       },
       Slot::Outcome::value},
      {"the publication failed",
       [](Slot& slot, std::stop_source&) { slot.publicationDone(Error("not Connected")); },
       Slot::Outcome::publicationFailed, "not Connected"},
      {"published, never answered",
       [](Slot& slot, std::stop_source&) { slot.publicationDone(std::nullopt); },
       Slot::Outcome::timeout},
      // The time limit counts from the publication's completion: a publication
      // that takes longer than the limit still gets its answer.
      {"a slow publication, then answered",
       [&](Slot& slot, std::stop_source&) {
         std::this_thread::sleep_for(4 * timeout);
         slot.publicationDone(std::nullopt);
         slot.put(7);
       },
       Slot::Outcome::value},
      {"a slow publication that fails",
       [&](Slot& slot, std::stop_source&) {
         std::this_thread::sleep_for(4 * timeout);
         slot.publicationDone(Error("publish was broken by timeout"));
       },
       Slot::Outcome::publicationFailed, "publish was broken by timeout"},
      {"stopped while the publication is pending",
       [](Slot&, std::stop_source& stop) { stop.request_stop(); }, Slot::Outcome::cancelled},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto slot = std::make_shared<Slot>();
    std::stop_source stop;
    boost::asio::io_context io;
    std::optional<Slot::Taken> result;
    boost::asio::co_spawn(
        io, awaitAnswer(slot, stop.get_token(), timeout),
        [&](std::exception_ptr, Slot::Taken taken) { result = std::move(taken); });
    std::thread peer([&] { c.peer(*slot, stop); });
    io.run();
    peer.join();
    ASSERT_TRUE(result);
    Slot::Taken& taken = *result;
    EXPECT_EQ(taken.outcome, c.expected);
    if (c.expected == Slot::Outcome::value) {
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
TEST(OneSlotAnswer, AnAnswerPutOnTheWaitersExecutorEndsTheWaitInPlace) {
  auto slot = std::make_shared<Slot>();
  boost::asio::io_context io;
  std::optional<Slot::Taken> result;
  boost::asio::co_spawn(io, awaitAnswer(slot, std::stop_token{}, 1h),
                        [&](std::exception_ptr, Slot::Taken taken) { result = std::move(taken); });
  bool endedInsideThePut = false;
  boost::asio::post(io, [&] {
    slot->publicationDone(std::nullopt);
    slot->put(7);
    // The waiter has already run on: it can publish its next request before
    // the handler that put the answer returns.
    endedInsideThePut = result.has_value();
  });
  io.run_for(30s);  // ends at once when the put wakes the wait, long before its hour
  ASSERT_TRUE(result) << "the put did not end the wait";
  EXPECT_TRUE(endedInsideThePut);
  EXPECT_EQ(result->outcome, Slot::Outcome::value);
  EXPECT_EQ(result->value, 7);
}

}  // namespace
}  // namespace quillmar
