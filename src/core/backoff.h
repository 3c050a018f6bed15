#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace quillmar {

// Draws the factor that spreads one wait: 1.0 keeps it, 0.8 shortens it by a
// fifth. Injected so that tests can pin it.
using JitterSource = std::function<double()>;

// Factors spread evenly over [1 - spread, 1 + spread], from a generator seeded
// once per source.
JitterSource uniformJitter(double spread);

// Always 1.0: waits exactly as the schedule says.
JitterSource noJitter();

// The waits between repeated attempts at something that keeps failing: `start`
// for the first and `step` (if set) after a wait of 0, both as they are given,
// otherwise the last wait times `factor`, never more than `ceiling`. The growth runs on the waits
// without jitter, so the spread never adds up from one wait to the next. reset() starts the
// schedule over; with `quietReset`, so does an attempt that comes more than the
// last wait taken plus that long after the previous one (the window compares
// with the wait actually taken, so a wait made longer by its jitter does not
// make the next attempt look unrelated). Pure arithmetic: the caller passes
// the time of the attempt, which only `quietReset` reads.
class Backoff {
 public:
  using Clock = std::chrono::steady_clock;

  struct Params {
    std::chrono::milliseconds start;
    std::chrono::milliseconds ceiling;
    int factor = 2;
    std::chrono::milliseconds step{0};  // the wait after a wait of 0; 0: it stays 0
    std::optional<std::chrono::milliseconds> quietReset{};
  };

  explicit Backoff(Params params, JitterSource jitter = noJitter())
      : params_(params), jitter_(std::move(jitter)) {}

  // The wait to take now, jitter applied.
  std::chrono::milliseconds next(Clock::time_point now = Clock::time_point{});

  // Forgets the attempts so far: the next one waits `start`.
  void reset() { hadAttempt_ = false; }

 private:
  Params params_;
  JitterSource jitter_;
  bool hadAttempt_ = false;
  std::chrono::milliseconds lastWait_{0};   // as the schedule says
  std::chrono::milliseconds lastTaken_{0};  // with its jitter
  Clock::time_point lastAttempt_{};
};

}  // namespace quillmar
