// The answer's wait: one wait for the answer and the publication's outcome.

#include "exchange/one_slot.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using Slot = OneSlot<int>;

struct AnswerCase {
  const char* name;
  // Runs on a thread of its own while the test thread waits in takeAnswer.
  std::function<void(Slot&, std::stop_source&)> peer;
  Slot::Outcome expected;
  std::string error = {};
};

TEST(OneSlotAnswer, WaitsOnceForTheAnswerAndThePublication) {
  constexpr auto timeout = 50ms;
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
    Slot slot;
    std::stop_source stop;
    std::thread peer([&] { c.peer(slot, stop); });
    Slot::Taken taken = slot.takeAnswer(stop.get_token(), timeout);
    peer.join();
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

}  // namespace
}  // namespace quillmar
