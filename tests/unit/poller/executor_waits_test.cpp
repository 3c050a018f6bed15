// The poller's waits on its executor end on the first of their deadline, the
// start gate and a stop request, also one made before the wait began.
#include "poller/executor_waits.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <optional>
#include <thread>

namespace quillmar {
namespace {

using namespace std::chrono_literals;

// Runs `wait` on `io` and gives its outcome, or nothing when it has not ended
// within a bound far beyond every deadline of these cases. `io` outlives what
// the wait leaves behind (the gate keeps its waker, and the waker a timer).
std::optional<bool> outcomeOf(boost::asio::io_context& io, boost::asio::awaitable<bool> wait) {
  std::promise<bool> ended;
  std::future<bool> outcome = ended.get_future();
  boost::asio::co_spawn(io, std::move(wait),
                        [&ended](std::exception_ptr, bool result) { ended.set_value(result); });
  std::thread runner([&io] { io.run(); });
  const bool ready = outcome.wait_for(20s) == std::future_status::ready;
  io.stop();  // a wait that hangs is abandoned with its executor
  runner.join();
  if (!ready) return std::nullopt;
  return outcome.get();
}

TEST(ExecutorWaitsTest, TheSleepEndsOnItsDeadlineOrOnAStopRequestedBeforeOrDuringIt) {
  struct Case {
    const char* name;
    std::chrono::steady_clock::duration sleep;
    std::optional<std::chrono::milliseconds> stopAfter;  // negative: before the sleep
    bool deadlineCame;
  };
  const Case cases[] = {
      {"deadline", 20ms, std::nullopt, true},
      {"stop during the sleep", 1h, 50ms, false},
      {"stop before the sleep", 1h, -1ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    if (c.stopAfter && *c.stopAfter < 0ms) stop.request_stop();
    std::jthread stopper;
    if (c.stopAfter && *c.stopAfter >= 0ms) {
      stopper = std::jthread([&stop, after = *c.stopAfter] {
        std::this_thread::sleep_for(after);
        stop.request_stop();
      });
    }
    auto deadline = std::chrono::steady_clock::now() + c.sleep;
    boost::asio::io_context io;
    EXPECT_EQ(outcomeOf(io, sleepOnExecutorUntil(stop.get_token(), deadline)), c.deadlineCame);
  }
}

TEST(ExecutorWaitsTest, TheStartGateWaitEndsOnTheGateTheBoundOrAStop) {
  struct Case {
    const char* name;
    bool openBefore;
    bool stopBefore;
    std::chrono::nanoseconds bound;
    bool open;
  };
  const Case cases[] = {
      {"open before", true, false, 1h, true},
      {"bound passes", false, false, 20ms, false},
      {"stop before the wait", false, true, 1h, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    StartGate gate;
    if (c.openBefore) gate.open();
    std::stop_source stop;
    if (c.stopBefore) stop.request_stop();
    EXPECT_EQ(outcomeOf(io, awaitOpen(gate, stop.get_token(), c.bound)), c.open);
  }
}

}  // namespace
}  // namespace quillmar
