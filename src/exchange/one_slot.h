#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/errors.h"

namespace quillmar {

// A queue with room for exactly one value. The sender never blocks: a put into a
// full slot is refused. The receiver takes at most one value, waiting until it
// arrives, a deadline passes, or a stop is requested.
//
// The slot of a request's answer also learns how the request's publication
// ended (publicationDone), so that the receiver waits once for both: a quick
// successful publication wakes nobody, and the answer is the one wake-up.
template <typename T>
class OneSlot {
 public:
  using Clock = std::chrono::steady_clock;

  // Stores the value unless the slot already holds one. Never blocks.
  bool put(T value) {
    {
      std::lock_guard lock(mu_);
      if (value_.has_value()) return false;
      value_.emplace(std::move(value));
    }
    ready_.notify_all();
    return true;
  }

  // Records the publication's outcome, once. A failure wakes the receiver; a
  // success only when the receiver already waits for it.
  void publicationDone(std::optional<Error> error) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      if (published_) return;
      published_ = Clock::now();
      publicationError_ = std::move(error);
      wake = publicationError_.has_value() || awaitingPublication_;
    }
    if (wake) ready_.notify_all();
  }

  enum class Outcome { value, timeout, cancelled, publicationFailed };

  struct Taken {
    Outcome outcome;
    std::optional<T> value;
    std::optional<Error> error;  // for publicationFailed
  };

  // Waits for the first of: a value, the deadline, a stop request.
  template <typename ClockType, typename Duration>
  Taken take(std::stop_token stop, std::chrono::time_point<ClockType, Duration> deadline) {
    WakeOnStop wakeOnStop(stop, *this);  // first: it may run at once, and locks
    std::unique_lock lock(mu_);
    bool got = ready_.wait_until(lock, deadline,
                                 [&] { return value_.has_value() || stop.stop_requested(); });
    if (value_) return takeValue();
    if (got) return {Outcome::cancelled, std::nullopt, std::nullopt};
    return {Outcome::timeout, std::nullopt, std::nullopt};
  }

  // Waits for the first of: a value, a failed publication, `timeout` after the
  // publication completed, a stop request. The timeout is first counted from
  // the call, which follows the hand-over of the publication by microseconds;
  // only a publication still pending by then is waited for, and the timeout
  // counted again from its completion.
  Taken takeAnswer(std::stop_token stop, Clock::duration timeout) {
    WakeOnStop wakeOnStop(stop, *this);  // first: it may run at once, and locks
    std::unique_lock lock(mu_);
    auto arrived = [&] { return value_.has_value() || publicationError_.has_value(); };
    auto cancelled = [&] { return stop.stop_requested() && !arrived(); };
    Clock::time_point deadline = Clock::now() + timeout;
    while (!arrived()) {
      ready_.wait_until(lock, deadline, [&] { return arrived() || stop.stop_requested(); });
      if (cancelled()) return {Outcome::cancelled, std::nullopt, std::nullopt};
      if (arrived()) break;
      if (!published_) {
        awaitingPublication_ = true;
        ready_.wait(lock, [&] { return arrived() || published_ || stop.stop_requested(); });
        awaitingPublication_ = false;
        if (cancelled()) return {Outcome::cancelled, std::nullopt, std::nullopt};
        if (arrived()) break;
      }
      if (*published_ + timeout <= Clock::now()) {
        return {Outcome::timeout, std::nullopt, std::nullopt};
      }
      deadline = *published_ + timeout;
    }
    if (value_) return takeValue();
    return {Outcome::publicationFailed, std::nullopt,
            std::exchange(publicationError_, std::nullopt)};
  }

 private:
  // Wakes the receiver when a stop is requested. A plain condition variable,
  // woken after unlocking: condition_variable_any wakes its waiter while
  // holding an inner lock, which the waiter then sleeps on once more.
  class WakeOnStop {
   public:
    WakeOnStop(std::stop_token stop, OneSlot& slot)
        : callback_(std::move(stop), [&slot] {
            { std::lock_guard lock(slot.mu_); }
            slot.ready_.notify_all();
          }) {}

   private:
    std::stop_callback<std::function<void()>> callback_;
  };

  Taken takeValue() {
    std::optional<T> out = std::move(value_);
    value_.reset();
    return {Outcome::value, std::move(out), std::nullopt};
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::optional<T> value_;
  std::optional<Clock::time_point> published_;
  std::optional<Error> publicationError_;
  bool awaitingPublication_ = false;
};

}  // namespace quillmar
