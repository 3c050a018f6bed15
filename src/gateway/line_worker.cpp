#include "gateway/line_worker.h"

#include "core/log.h"
#include "core/stop_sleep.h"

namespace quillmar::busgw {
namespace {

using Clock = LineRequest::Clock;

long long millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

LineWorker::LineWorker(LineConfig config, std::unique_ptr<SerialLine> line, Publish publish,
                       WorkerTimings timings)
    : config_(std::move(config)),
      timings_(timings),
      publish_(std::move(publish)),
      queue_(timings.queueCapacity),
      line_(std::move(line)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

LineWorker::~LineWorker() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void LineWorker::submit(LineRequest request) {
  if (auto pushedOut = queue_.push(std::move(request))) {
    logger.printf("dropped request for slave 0x{:02x} on {}: queue full", pushedOut->slave,
                  config_.Segment);
  }
}

// A request older than this when its turn comes could not be answered within
// the deadline even if the slave answered at the last moment.
std::chrono::milliseconds LineWorker::longestWait() const {
  return kAnswerDeadline - config_.responseTimeout();
}

void LineWorker::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (!line_) {
      reopen(stop);
      continue;
    }
    std::optional<LineRequest> request = queue_.pop(stop, timings_.idleCheck);
    if (request) {
      serve(*request);
    } else if (line_->hungUp()) {
      lossReason_ = "device hung up";
      line_.reset();
    }
    if (!line_ && !stop.stop_requested()) {
      logger.printf("line {} lost: {}; reopening {}", config_.Segment, lossReason_, config_.Device);
    }
  }
}

void LineWorker::serve(const LineRequest& request) {
  if (auto waited = millisSince(request.received); waited > longestWait().count()) {
    logger.printf("dropped request for slave 0x{:02x} on {}: waited {} ms, too late for an answer",
                  request.slave, config_.Segment, waited);
    return;
  }
  Exchange exchange = line_->exchange(request.frame);
  switch (exchange.outcome) {
    case Exchange::Outcome::answered:
      if (exchange.answer.size() > 2 && (exchange.answer[1] & 0x80) != 0) {
        logger.printf("slave 0x{:02x} on {} answered with exception 0x{:02x}", request.slave,
                      config_.Segment, exchange.answer[2]);
      }
      publish_(request.slave, exchange.answer);
      break;
    case Exchange::Outcome::broadcast:
      break;
    case Exchange::Outcome::noAnswer:
      logger.printf("no answer from slave 0x{:02x} on {} within {} ms", request.slave,
                    config_.Segment, config_.ResponseTimeoutMs);
      break;
    case Exchange::Outcome::badAnswer:
      logger.printf("bad answer from slave 0x{:02x} on {}: {}", request.slave, config_.Segment,
                    exchange.detail);
      break;
    case Exchange::Outcome::lineLost:
      lossReason_ = exchange.detail;
      line_.reset();
      break;
  }
}

// Tries to open the device again, waiting longer after each failure; requests
// that arrive meanwhile cannot be served and are dropped.
void LineWorker::reopen(std::stop_token stop) {
  Clock::time_point lostAt = Clock::now();
  std::size_t dropped = 0;
  std::chrono::milliseconds pause = timings_.firstReopen;
  while (!stop.stop_requested()) {
    sleepFor(stop, pause);
    dropped += queue_.takeAll().size();
    auto opened = SerialLine::open(config_);
    if (opened) {
      line_ = std::move(opened).value();
      logger.printf("line {} reopened: {} after {} ms; requests dropped meanwhile: {}",
                    config_.Segment, config_.Device, millisSince(lostAt), dropped);
      return;
    }
    pause = std::min(pause * 2, timings_.maxReopen);
  }
}

}  // namespace quillmar::busgw
