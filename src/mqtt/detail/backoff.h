#pragma once

#include <chrono>
#include <functional>

namespace quillmar::mqtt {

// Draws the factor that spreads one wait: 1.0 keeps it, 0.8 shortens it by a
// fifth. Injected so that tests can pin it.
using JitterSource = std::function<double()>;

// Factors spread evenly over [1 - spread, 1 + spread], from a generator seeded
// once per source.
JitterSource uniformJitter(double spread);

// Always 1.0: waits exactly as the schedule says.
JitterSource noJitter();

// One back-off record of the reconnection schedule. At each event of its kind
// it yields the wait before going on: the first wait for the first event, and
// again when the previous event lies more than the last wait plus twice the
// processing allowance back; otherwise one step after a wait of 0, else twice
// the last wait, never more than the cap. The doubling runs on the waits
// without jitter, so the spread never adds up from one wait to the next; the
// window compares with the wait actually taken, so a wait made longer by its
// jitter does not make the next event look unrelated. Pure arithmetic: the
// caller passes the time of the event.
class BackoffRecord {
 public:
  using Clock = std::chrono::steady_clock;

  struct Params {
    std::chrono::milliseconds firstWait;
    std::chrono::milliseconds processingAllowance;
    std::chrono::milliseconds step{1000};  // the wait after a wait of 0
    std::chrono::milliseconds maxWait{600'000};
  };

  explicit BackoffRecord(Params params, JitterSource jitter = noJitter())
      : params_(params), jitter_(std::move(jitter)) {}

  // The wait to take now, jitter applied.
  std::chrono::milliseconds next(Clock::time_point now);

  // Forgets the events so far: the next event yields the first wait.
  void restart() { hadEvent_ = false; }

 private:
  Params params_;
  JitterSource jitter_;
  bool hadEvent_ = false;
  std::chrono::milliseconds lastWait_{0};   // as the schedule says
  std::chrono::milliseconds lastTaken_{0};  // with its jitter
  Clock::time_point lastEvent_{};
};

// The client's two records and when each one counts. A connection that
// succeeded ends a run of failed attempts, so the next outage's first failure
// waits the first wait again; the connection-lost record keeps its own window,
// so a broker that drops every connection at once still sees growing waits.
class ReconnectSchedule {
 public:
  using Clock = BackoffRecord::Clock;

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
  void connected() { failed_.restart(); }

 private:
  BackoffRecord lost_;
  BackoffRecord failed_;
};

}  // namespace quillmar::mqtt
