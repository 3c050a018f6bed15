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

// Run (outside any lock) when a receiver has something new to look at; it
// must not block. Shared, so that a receiver sets the same one on every wait
// without copying its function. Null: nobody to wake.
using Waker = std::shared_ptr<const std::function<void()>>;

// A queue with room for exactly one value. The sender never blocks: a put into a
// full slot is refused. The receiver takes at most one value. A receiver on an
// event loop (AnswerWait, answer_wait.h) looks with tryTake and is woken
// through its waker, which the sender runs in place, on the sender's thread.
template <typename T>
class OneSlot {
 public:
  // Stores the value unless the slot already holds one (or a refusal). Never blocks.
  bool put(T value) {
    Waker wake;
    {
      std::lock_guard lock(mu_);
      if (full()) return false;
      value_.emplace(std::move(value));
      wake = std::move(waker_);  // the receiver's last wake-up
    }
    ready_.notify_all();
    if (wake) (*wake)();
    return true;
  }

  // Stores, in place of a value, the answer that refused the request (a Modbus
  // exception): it ends the wait as a value does. Never blocks.
  bool refuse(Error why) {
    Waker wake;
    {
      std::lock_guard lock(mu_);
      if (full()) return false;
      refusal_.emplace(std::move(why));
      wake = std::move(waker_);
    }
    ready_.notify_all();
    if (wake) (*wake)();
    return true;
  }

  // Run when a value or a refusal is stored.
  void setWaker(Waker wake) {
    std::lock_guard lock(mu_);
    waker_ = std::move(wake);
  }

  enum class Outcome { value, refused, timeout, cancelled };

  struct Taken {
    Outcome outcome;
    std::optional<T> value;
    std::optional<Error> error;  // for refused
  };

  // Waits for the first of: a value, the deadline, a stop request.
  template <typename ClockType, typename Duration>
  Taken take(std::stop_token stop, std::chrono::time_point<ClockType, Duration> deadline) {
    WakeOnStop wakeOnStop(stop, *this);  // first: it may run at once, and locks
    std::unique_lock lock(mu_);
    bool got = ready_.wait_until(lock, deadline, [&] { return full() || stop.stop_requested(); });
    if (full()) return takeValue();
    if (got) return {Outcome::cancelled, std::nullopt, std::nullopt};
    return {Outcome::timeout, std::nullopt, std::nullopt};
  }

  // The value or the refusal, if the slot holds one. Never blocks.
  std::optional<Taken> tryTake() {
    std::lock_guard lock(mu_);
    if (!full()) return std::nullopt;
    return takeValue();
  }

 private:
  // Wakes a blocked receiver when a stop is requested. A plain condition
  // variable, woken after unlocking: condition_variable_any wakes its waiter
  // while holding an inner lock, which the waiter then sleeps on once more.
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

  bool full() const { return value_.has_value() || refusal_.has_value(); }

  // The value or the refusal, whichever the slot holds.
  Taken takeValue() {
    if (refusal_) return {Outcome::refused, std::nullopt, std::exchange(refusal_, std::nullopt)};
    std::optional<T> out = std::move(value_);
    value_.reset();
    return {Outcome::value, std::move(out), std::nullopt};
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::optional<T> value_;
  std::optional<Error> refusal_;
  Waker waker_;
};

}  // namespace quillmar
