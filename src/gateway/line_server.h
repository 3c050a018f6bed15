#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "gateway/gateway_config.h"
#include "gateway/line_readiness.h"
#include "gateway/request_queue.h"
#include "gateway/serial_line.h"

namespace quillmar::busgw {

// The bounds of a line's service.
struct LineTimings {
  std::size_t queueCapacity = 16;
  // How often an idle line checks that its device is still there.
  std::chrono::milliseconds idleCheck{1000};
  // Reopening a lost device: first wait, doubled after every failure, up to the last.
  std::chrono::milliseconds firstReopen{250};
  std::chrono::milliseconds maxReopen{5000};
};

// Runs the transactions of one line, one at a time, in arrival order, as a
// coroutine on the broker connection's executor: the request's arrival, the
// waits on the line and the answer's publication happen on that one thread. A
// request that could go out only so late (behind the requests before it and
// the quiet time after the last) that its answer might no longer arrive
// within the 2-second deadline is dropped; an answer is handed to `publish`. A
// device that fails is reopened with a back-off; the requests that arrive
// meanwhile are dropped and counted. Every drop, every unanswered request and
// every loss of the line is one log line, as is every run of noise and every
// frame on the line that is not the answer. The line tells its seat when it
// waits for a request and when it is busy.
class LineServer {
 public:
  using Publish = std::function<void(uint8_t slave, const Frame& answer,
                                     std::optional<int64_t> answeredRequestNumber)>;

  // `line` is the device already opened at start-up on `executor`. The line's
  // coroutine starts on the executor at once and runs as long as it does; the
  // server must outlive the executor's run.
  LineServer(boost::asio::any_io_executor executor, LineConfig config,
             std::unique_ptr<SerialLine> line, Publish publish, ReadinessSeat seat = {},
             LineTimings timings = {});
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  // Queues a request; called on the executor (the broker connection's
  // message callback).
  void submit(LineRequest request);

 private:
  boost::asio::awaitable<void> run();
  // Waits until a request comes or the idle check is due.
  boost::asio::awaitable<void> waitForRequest();
  boost::asio::awaitable<void> serve(const LineRequest& request);
  void reportHeard(uint8_t slave, const Transaction& transaction);
  void logTooLate(const LineRequest& request);
  boost::asio::awaitable<void> reopen();
  void reportWaiting();
  void reportBusy();

  boost::asio::any_io_executor executor_;
  LineConfig config_;
  LineTimings timings_;
  Publish publish_;
  ReadinessSeat seat_;
  RequestQueue queue_;
  std::unique_ptr<SerialLine> line_;  // none while the device is lost
  std::string lossReason_;
  bool echoReported_ = false;
  // Runs out at the idle check or the reopening pause; cut short by a request
  // while the line waits for one.
  boost::asio::steady_timer wake_;
  bool waitingForRequest_ = false;
};

}  // namespace quillmar::busgw
