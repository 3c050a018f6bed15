#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace quillmar {

// How far the poller has got, read by another thread to tell a working poller
// from a wedged one. Every step the poller takes is bounded in time (a publish, a
// wait for an answer, a write), and the counter moves after each; between cycles
// the poller is idle, waiting for its next tick, which may be long. The idle
// time has an end: a poller still idle well past its tick is wedged too (the
// executor that should have woken it is).
class PollerProgress {
 public:
  using Clock = std::chrono::steady_clock;

  void step() { steps_.fetch_add(1, std::memory_order_relaxed); }
  void setIdleUntil(Clock::time_point tick) {
    idleUntil_.store(tick.time_since_epoch().count(), std::memory_order_relaxed);
  }
  void setBusy() { idleUntil_.store(kBusy, std::memory_order_relaxed); }

  uint64_t steps() const { return steps_.load(std::memory_order_relaxed); }
  // When the current idle time should end; none while the poller is busy.
  std::optional<Clock::time_point> idleUntil() const {
    const Clock::rep until = idleUntil_.load(std::memory_order_relaxed);
    if (until == kBusy) return std::nullopt;
    return Clock::time_point(Clock::duration(until));
  }

 private:
  static constexpr Clock::rep kBusy = std::numeric_limits<Clock::rep>::min();

  std::atomic<uint64_t> steps_{0};
  std::atomic<Clock::rep> idleUntil_{kBusy};
};

}  // namespace quillmar
