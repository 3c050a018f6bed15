#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/errors.h"

namespace quillmar {

// A queue with room for exactly one value. The sender never blocks: a put into a
// full slot is refused. The receiver takes at most one value.
//
// The slot of a request's answer also learns how the request's publication
// ended (publicationDone), so that the receiver waits once for both: a quick
// successful publication wakes nobody, and the answer is the one wake-up.
// A receiver on an event loop (awaitAnswer, answer_wait.h) looks at the slot
// with lookAtAnswer and is woken through its waker, which the sender runs in
// place, on the sender's thread. It also knows the number of its request once
// the publisher has taken one, so that an answer naming another request is not
// taken for its answer.
template <typename T>
class OneSlot {
 public:
  using Clock = std::chrono::steady_clock;

  // Stores the value unless the slot already holds one (or a refusal). Never blocks.
  bool put(T value) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      if (full()) return false;
      value_.emplace(std::move(value));
      wake = std::move(waker_);  // the receiver's last wake-up
    }
    ready_.notify_all();
    if (wake) wake();
    return true;
  }

  // Stores, in place of a value, the answer that refused the request (a Modbus
  // exception): it ends the wait as a value does. Never blocks.
  bool refuse(Error why) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      if (full()) return false;
      refusal_.emplace(std::move(why));
      wake = std::move(waker_);
    }
    ready_.notify_all();
    if (wake) wake();
    return true;
  }

  // Records the publication's outcome, once. A failure wakes the receiver; a
  // success only when the receiver already waits for it.
  void publicationDone(std::optional<Error> error) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      if (published_) return;
      published_ = Clock::now();
      publicationError_ = std::move(error);
      if (publicationError_.has_value()) {
        wake = std::move(waker_);  // the receiver's last wake-up
      } else if (awaitingPublication_) {
        wake = waker_;  // the answer may still come
      }
    }
    if (wake) wake();
  }

  // Set by the publisher before it publishes the request, so that it is known
  // before any answer can come.
  void setRequestIncarnation(int64_t incarnation) {
    std::lock_guard lock(mu_);
    requestIncarnation_ = incarnation;
  }
  // None when the publisher does not number its requests.
  std::optional<int64_t> requestIncarnation() const {
    std::lock_guard lock(mu_);
    return requestIncarnation_;
  }

  // Run (outside the slot's lock) whenever the receiver has something new to look
  // at; it must not block. Null: nobody to wake.
  void setWaker(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    waker_ = std::move(wake);
  }

  enum class Outcome { value, refused, timeout, cancelled, publicationFailed };

  struct Taken {
    Outcome outcome;
    std::optional<T> value;
    std::optional<Error> error;  // for refused and publicationFailed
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

  // One look of a receiver that waits for the answer: the first of a value, a
  // failed publication, a stop request, or `timeout` after the publication
  // completed. `firstDeadline` is the call's own time plus `timeout`; the wait
  // is counted from it, which follows the hand-over of the publication by
  // microseconds, and only a publication still pending by then is waited for,
  // and the time-out counted again from its completion. Without an outcome yet,
  // `lookAgainAt` says when to look again (max: when woken).
  struct Look {
    std::optional<Taken> taken;
    Clock::time_point lookAgainAt = Clock::time_point::max();
  };
  Look lookAtAnswer(bool stopRequested, Clock::time_point firstDeadline, Clock::duration timeout,
                    Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (full()) return {takeValue()};
    if (publicationError_) {
      return {Taken{Outcome::publicationFailed, std::nullopt,
                    std::exchange(publicationError_, std::nullopt)}};
    }
    if (stopRequested) return {Taken{Outcome::cancelled, std::nullopt, std::nullopt}};
    if (now < firstDeadline) return {std::nullopt, firstDeadline};
    if (!published_) {
      awaitingPublication_ = true;
      return {};
    }
    awaitingPublication_ = false;
    if (*published_ + timeout <= now) return {Taken{Outcome::timeout, std::nullopt, std::nullopt}};
    return {std::nullopt, *published_ + timeout};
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

  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::optional<T> value_;
  std::optional<Error> refusal_;
  std::optional<Clock::time_point> published_;
  std::optional<Error> publicationError_;
  bool awaitingPublication_ = false;
  std::optional<int64_t> requestIncarnation_;
  std::function<void()> waker_;
};

}  // namespace quillmar
