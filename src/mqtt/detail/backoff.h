#pragma once

#include <chrono>

#include "core/backoff.h"

namespace quillmar::mqtt {

// The client's two back-offs and when each one counts. A loss waits 0 at
// first, then the step, then doubles; a failed attempt waits the step, then
// doubles; both up to the maximum. Each starts over when its event comes more
// than its last wait plus twice the event's own time after the previous one
// (the time a loss takes to be processed, an attempt's connect timeout). A
// connection that succeeded ends a run of failed attempts, so the next
// outage's first failure waits the step again; the connection-lost back-off
// keeps its own window, so a broker that drops every connection at once
// still sees growing waits.
class ReconnectSchedule {
 public:
  using Clock = Backoff::Clock;

  struct Params {
    std::chrono::milliseconds step{1000};             // the first wait after a failure
    std::chrono::milliseconds lossAllowance{3000};    // how long a loss takes to process
    std::chrono::milliseconds connectTimeout{30000};  // how long an attempt may take
    std::chrono::milliseconds maxWait{600'000};
  };

  explicit ReconnectSchedule(Params params, JitterSource jitter = noJitter());

  // The wait between losing a connection and the first attempt to renew it.
  std::chrono::milliseconds afterLoss(Clock::time_point now) { return lost_.next(now); }
  // The wait between a failed attempt and the next one.
  std::chrono::milliseconds afterFailedAttempt(Clock::time_point now) { return failed_.next(now); }
  void connected() { failed_.reset(); }

 private:
  Backoff lost_;
  Backoff failed_;
};

}  // namespace quillmar::mqtt
