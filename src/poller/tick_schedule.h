#pragma once

#include <chrono>
#include <cstdint>

namespace quillmar {

// The schedule of a periodic ticker that holds at most one pending tick. Ticks
// fall due at start + k * interval (k >= 1). A tick that falls due while a cycle
// runs is held, so the next cycle begins as soon as the running one ends; further
// ticks during the same cycle are dropped, and later ticks keep to the schedule.
class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  TickSchedule(Clock::time_point start, std::chrono::nanoseconds interval)
      : start_(start), interval_(interval), lastTaken_(start) {}

  // When the next cycle starts, given that the previous one ended at `now`.
  // Taking that tick empties the slot, which is what the following call counts from.
  Clock::time_point takeNext(Clock::time_point now) {
    Clock::time_point due = firstTickAfter(lastTaken_);
    lastTaken_ = due <= now ? now : due;
    return lastTaken_;
  }

 private:
  // Saturates at the end of time: an interval of many years must not overflow.
  Clock::time_point firstTickAfter(Clock::time_point t) const {
    int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(t - start_).count();
    int64_t ticks = elapsed / interval_.count() + 1;
    int64_t offset = 0;
    int64_t due = 0;
    if (__builtin_mul_overflow(ticks, interval_.count(), &offset) ||
        __builtin_add_overflow(start_.time_since_epoch().count(), offset, &due)) {
      return Clock::time_point::max();
    }
    return Clock::time_point(Clock::duration(due));
  }

  Clock::time_point start_;
  std::chrono::nanoseconds interval_;
  Clock::time_point lastTaken_;
};

}  // namespace quillmar
