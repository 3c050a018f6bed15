// The poller's waits on its executor end on the first of their deadline, the
// start gate and a stop request, also one made before the wait began.
#include "poller/executor_waits.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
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

// The sleep with a stop requested from its own executor, which runs the
// request only once this coroutine has suspended: inside the sleep, waiting.
boost::asio::awaitable<bool> sleepStoppedWhileWaiting(
    std::stop_source stop, std::chrono::steady_clock::time_point deadline) {
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::post(executor, [stop]() mutable { stop.request_stop(); });
  const std::stop_token token = stop.get_token();
  const bool deadlineCame = co_await sleepOnExecutorUntil(token, deadline);
  co_return deadlineCame;
}

TEST(ExecutorWaitsTest, TheSleepEndsOnItsDeadlineOrOnAStopRequestedBeforeOrDuringIt) {
  enum class Stop { never, before, during };
  struct Case {
    const char* name;
    std::chrono::steady_clock::duration sleep;
    Stop stop;
    bool deadlineCame;
  };
  const Case cases[] = {
      {"deadline", 20ms, Stop::never, true},
      {"stop during the sleep", 1h, Stop::during, false},
      {"stop before the sleep", 1h, Stop::before, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    if (c.stop == Stop::before) stop.request_stop();
    auto deadline = std::chrono::steady_clock::now() + c.sleep;
    boost::asio::io_context io;
    EXPECT_EQ(
        outcomeOf(io, c.stop == Stop::during ? sleepStoppedWhileWaiting(stop, deadline)
                                             : sleepOnExecutorUntil(stop.get_token(), deadline)),
        c.deadlineCame);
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
