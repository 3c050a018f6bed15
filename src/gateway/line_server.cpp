#include "gateway/line_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "core/backoff.h"
#include "log/log.h"
#include "net/io_thread.h"

namespace quillmar::busgw {
namespace {

using Clock = LineRequest::Clock;

constexpr std::size_t kShownBytes = 32;

// Bytes in hexadecimal, cut after the first few.
std::string shownBytes(const Frame& bytes) {
  std::string shown;
  for (std::size_t i = 0; i < bytes.size() && i < kShownBytes; ++i) {
    if (i > 0) shown += ' ';
    shown += fmt::format("{:02x}", bytes[i]);
  }
  if (bytes.size() > kShownBytes) shown += fmt::format(" ... ({} bytes)", bytes.size());
  return shown;
}

long long millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

LineServer::LineServer(boost::asio::any_io_executor executor, LineConfig config,
                       std::unique_ptr<SerialLine> line, Publish publish, ReadinessSeat seat,
                       LineTimings timings)
    : executor_(executor),
      config_(std::move(config)),
      timings_(timings),
      publish_(std::move(publish)),
      seat_(seat),
      queue_(timings.queueCapacity),
      line_(std::move(line)),
      wake_(executor) {
  // A line whose loop ended on an exception would serve nothing while the
  // gateway stays connected: the process ends instead, and is restarted.
  boost::asio::co_spawn(executor_, run(), rethrowFailure);
}

void LineServer::submit(LineRequest request) {
  if (auto pushedOut = queue_.push(std::move(request))) {
    logger.warnf("dropped request for slave 0x{:02x} on {}: queue full", pushedOut->slave,
                 config_.Segment);
  }
  if (waitingForRequest_) wake_.cancel();
}

boost::asio::awaitable<void> LineServer::run() {
  for (;;) {
    if (!line_) {
      reportBusy();
      co_await reopen();
      continue;
    }
    std::optional<LineRequest> request = queue_.pop();
    if (!request) {
      reportWaiting();
      co_await waitForRequest();
      request = queue_.pop();
    }
    if (request) {
      reportBusy();
      co_await serve(*request);
    } else if (line_->hungUp()) {
      lossReason_ = "device hung up";
      line_.reset();
    }
    if (!line_) {
      logger.errorf("line {} lost: {}; reopening {}", config_.Segment, lossReason_, config_.Device);
    }
  }
}

void LineServer::reportWaiting() {
  if (seat_.readiness) seat_.readiness->waiting(seat_.line, line_->quietUntil(), Clock::now());
}

void LineServer::reportBusy() {
  if (seat_.readiness) seat_.readiness->busy(seat_.line, Clock::now());
}

boost::asio::awaitable<void> LineServer::waitForRequest() {
  wake_.expires_after(timings_.idleCheck);
  waitingForRequest_ = true;
  // Cut short or run out, the caller looks at the queue afterwards.
  auto ended = co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)ended;
  waitingForRequest_ = false;
}

boost::asio::awaitable<void> LineServer::serve(const LineRequest& request) {
  // The request goes out only once the quiet time after the previous one is
  // over, which can be most of a second away; a line that does not fall silent
  // can hold it back for longer, and the transaction gives up at the same moment.
  const Clock::time_point lastSend = request.received + config_.longestWait();
  if (std::max(Clock::now(), line_->quietUntil()) > lastSend) {
    logTooLate(request);
    co_return;
  }
  Transaction transaction = co_await line_->transact(request.frame, lastSend);
  reportHeard(request.slave, transaction);
  if (transaction.failure == LineError::lineLost) {
    lossReason_ = transaction.detail;
    line_.reset();
  } else if (transaction.failure == LineError::tooLate) {
    logTooLate(request);
  } else if (transaction.failure == LineError::noAnswer) {
    logger.errorf("no answer from slave 0x{:02x} on {} within {} ms", request.slave,
                  config_.Segment, config_.ResponseTimeoutMs);
  } else if (!transaction.answer.empty()) {
    if (transaction.answer.size() > 2 && (transaction.answer[1] & 0x80) != 0) {
      logger.warnf("slave 0x{:02x} on {} answered with exception 0x{:02x}", request.slave,
                   config_.Segment, transaction.answer[2]);
    }
    publish_(request.slave, transaction.answer, request.requestNumber);
  }
  // Otherwise a broadcast, which no slave answers.
}

void LineServer::logTooLate(const LineRequest& request) {
  logger.warnf("dropped request for slave 0x{:02x} on {}: waited {} ms, too late for an answer",
               request.slave, config_.Segment, millisSince(request.received));
}

// One line for each run of stray bytes and each frame that was not the
// answer, so that a noisy line shows in the log without one line per byte.
void LineServer::reportHeard(uint8_t slave, const Transaction& transaction) {
  if (!transaction.discarded.empty()) {
    logger.warnf("discarded {} bytes on {} before the request to slave 0x{:02x}: {}",
                 transaction.discarded.size(), config_.Segment, slave,
                 shownBytes(transaction.discarded));
  }
  if (transaction.heard.echo && !echoReported_) {
    echoReported_ = true;
    logger.printf("line {} hears its own requests back; the echoes are skipped", config_.Segment);
  }
  for (const Frame& burst : transaction.heard.noise) {
    logger.warnf("noise on {} after the request to slave 0x{:02x}: {} bytes: {}", config_.Segment,
                 slave, burst.size(), shownBytes(burst));
  }
  for (const Frame& frame : transaction.heard.otherFrames) {
    logger.warnf("frame on {} that is not the answer to slave 0x{:02x}: {}", config_.Segment, slave,
                 shownBytes(frame));
  }
}

// Tries to open the device again, waiting longer after each failure; requests
// that arrive meanwhile cannot be served and are dropped.
boost::asio::awaitable<void> LineServer::reopen() {
  Clock::time_point lostAt = Clock::now();
  std::size_t dropped = 0;
  Backoff pauses({.start = timings_.firstReopen, .ceiling = timings_.maxReopen});
  for (;;) {
    wake_.expires_after(pauses.next());
    auto ended = co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)ended;
    dropped += queue_.takeAll().size();
    auto opened = SerialLine::open(config_, executor_);
    if (opened) {
      line_ = std::move(opened).value();
      logger.printf("line {} reopened: {} after {} ms; requests dropped meanwhile: {}",
                    config_.Segment, config_.Device, millisSince(lostAt), dropped);
      co_return;
    }
  }
}

}  // namespace quillmar::busgw
