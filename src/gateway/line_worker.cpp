/*
 * Serves one serial line from a dedicated thread: submit queues requests from outside, and run
 * takes them out one by one, sends them and passes answers to the publish callback. After
 * construction line_, lossReason_ and echoReported_ are touched by that thread alone. An empty
 * line_ is the signal that the device is lost: serve or the idle check clears it, run logs the
 * loss, and the next turn of its loop enters reopen, which fills it again or returns on a stop.
 */
#include "gateway/line_worker.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/stop_sleep.h"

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
  // The count is that of the whole frame: 33 bytes show the first 32, then " ... (33 bytes)".
  if (bytes.size() > kShownBytes) shown += fmt::format(" ... ({} bytes)", bytes.size());
  return shown;
}

long long millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

// The thread starts inside the initializer list, so thread_ must stay the last member declared:
// run uses the others at once.
LineWorker::LineWorker(LineConfig config, std::unique_ptr<SerialLine> line, Publish publish,
                       WorkerTimings timings)
    : config_(std::move(config)),
      timings_(timings),
      publish_(std::move(publish)),
      queue_(timings.queueCapacity),
      line_(std::move(line)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

// A stop is noticed between steps, so an exchange under way is finished first, and its answer may
// still be published during destruction.
LineWorker::~LineWorker() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void LineWorker::submit(LineRequest request) {
  // The request has been moved from by now, so the log reads the slave from the one that push gave
  // back.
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
    // Coming back without a request is what gives an idle line its turn to look for a hung-up
    // device.
    std::optional<LineRequest> request = queue_.pop(stop, timings_.idleCheck);
    if (request) {
      serve(*request);
    } else if (line_->hungUp()) {
      lossReason_ = "device hung up";
      line_.reset();
    }
    // Both ways of losing the device meet here, so a loss is logged once; during a stop nothing
    // will be reopened and the message is left out.
    if (!line_ && !stop.stop_requested()) {
      logger.printf("line {} lost: {}; reopening {}", config_.Segment, lossReason_, config_.Device);
    }
  }
}

void LineWorker::serve(const LineRequest& request) {
  // With a 500 ms time-out the limit is 1500: a request that waited 1500 ms is sent, one at 1501
  // is dropped.
  if (auto waited = millisSince(request.received); waited > longestWait().count()) {
    logger.printf("dropped request for slave 0x{:02x} on {}: waited {} ms, too late for an answer",
                  request.slave, config_.Segment, waited);
    return;
  }
  Exchange exchange = line_->exchange(request.frame);
  reportHeard(request.slave, exchange);
  switch (exchange.outcome) {
    case Exchange::Outcome::answered:
      // A Modbus exception sets the top bit of the function code, so 0x03 comes back as 0x83 with
      // the reason in the next byte; the size test guards that read. It is still an answer and is
      // published like any other.
      if (exchange.answer.size() > 2 && (exchange.answer[1] & 0x80) != 0) {
        logger.printf("slave 0x{:02x} on {} answered with exception 0x{:02x}", request.slave,
                      config_.Segment, exchange.answer[2]);
      }
      publish_(request.slave, exchange.answer, request.incarnation);
      break;
    // Modbus slaves do not reply to a broadcast, so there is nothing to publish and silence is no
    // failure.
    case Exchange::Outcome::broadcast:
      break;
    case Exchange::Outcome::noAnswer:
      logger.printf("no answer from slave 0x{:02x} on {} within {} ms", request.slave,
                    config_.Segment, config_.ResponseTimeoutMs);
      break;
    case Exchange::Outcome::lineLost:
      lossReason_ = exchange.detail;
      line_.reset();
      break;
  }
}

// One line for each run of stray bytes and each frame that was not the
// answer, so that a noisy line shows in the log without one line per byte.
void LineWorker::reportHeard(uint8_t slave, const Exchange& exchange) {
  if (!exchange.discarded.empty()) {
    logger.printf("discarded {} bytes on {} before the request to slave 0x{:02x}: {}",
                  exchange.discarded.size(), config_.Segment, slave,
                  shownBytes(exchange.discarded));
  }
  // The flag is not cleared on reopening, so the echo is reported once in the worker's life.
  if (exchange.heard.echo && !echoReported_) {
    echoReported_ = true;
    logger.printf("line {} hears its own requests back; the echoes are skipped", config_.Segment);
  }
  for (const Frame& burst : exchange.heard.noise) {
    logger.printf("noise on {} after the request to slave 0x{:02x}: {} bytes: {}", config_.Segment,
                  slave, burst.size(), shownBytes(burst));
  }
  for (const Frame& frame : exchange.heard.otherFrames) {
    logger.printf("frame on {} that is not the answer to slave 0x{:02x}: {}", config_.Segment,
                  slave, shownBytes(frame));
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
    // Emptied after the pause and before the attempt, so stale requests do not greet a device that
    // has just returned.
    dropped += queue_.takeAll().size();
    auto opened = SerialLine::open(config_);
    if (opened) {
      line_ = std::move(opened).value();
      logger.printf("line {} reopened: {} after {} ms; requests dropped meanwhile: {}",
                    config_.Segment, config_.Device, millisSince(lostAt), dropped);
      return;
    }
    // With the defaults the pauses run 250, 500, 1000, 2000, 4000 and then 5000 ms; each new loss
    // starts again from the first.
    pause = std::min(pause * 2, timings_.maxReopen);
  }
}

}  // namespace quillmar::busgw
