#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/errors.h"
#include "exchange/one_slot.h"

namespace quillmar {

// The wait for one request's answer: the one-slot queue the answer comes in,
// and what the wait also learns about its request. It learns how the request's
// publication ended (publicationDone), so that the receiver waits once for
// both: a quick successful publication wakes nobody, and the answer is the one
// wake-up. It also knows the number of its request once the publisher has
// taken one, so that an answer naming another request is not taken for its
// answer.
template <typename T>
class AnswerWait {
 public:
  using Clock = std::chrono::steady_clock;

  // Where the answer (or the refusal) is put.
  OneSlot<T>& slot() { return slot_; }

  // Records the publication's outcome, once. A failure wakes the receiver; a
  // success only when the receiver already waits for it.
  void publicationDone(std::optional<Error> error) {
    Waker wake;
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
    if (wake) (*wake)();
  }

  // Set by the publisher before it publishes the request, so that it is known
  // before any answer can come.
  void setRequestNumber(int64_t requestNumber) {
    std::lock_guard lock(mu_);
    requestNumber_ = requestNumber;
  }
  // None when the publisher does not number its requests.
  std::optional<int64_t> requestNumber() const {
    std::lock_guard lock(mu_);
    return requestNumber_;
  }

  // Run whenever the receiver has something new to look at: the answer or the
  // publication's outcome.
  void setWaker(Waker wake) {
    slot_.setWaker(wake);
    std::lock_guard lock(mu_);
    waker_ = std::move(wake);
  }

  enum class Outcome { value, refused, timeout, cancelled, publicationFailed };

  struct Taken {
    Outcome outcome;
    std::optional<T> value;
    std::optional<Error> error;  // for refused and publicationFailed
  };

  // One look of a receiver that waits for the answer: the first of a value, a
  // failed publication, a stop request, or `timeout` after the publication
  // completed. `firstDeadline` is the call's own time plus `timeout`; the wait
  // is counted from it, which follows the hand-over of the publication by
  // microseconds, and only a publication still pending by then is waited for,
  // and the time-out counted again from its completion. Without an outcome yet,
  // `lookAgainAt` says when to look again (max: when woken). An answer put
  // after the slot was looked at wakes the receiver, which looks again.
  struct Look {
    std::optional<Taken> taken;
    Clock::time_point lookAgainAt = Clock::time_point::max();
  };
  Look lookAtAnswer(bool stopRequested, Clock::time_point firstDeadline, Clock::duration timeout,
                    Clock::time_point now) {
    if (std::optional<typename OneSlot<T>::Taken> answer = slot_.tryTake()) {
      const bool refused = answer->outcome == OneSlot<T>::Outcome::refused;
      return {Taken{refused ? Outcome::refused : Outcome::value, std::move(answer->value),
                    std::move(answer->error)}};
    }
    std::lock_guard lock(mu_);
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
  OneSlot<T> slot_;
  mutable std::mutex mu_;  // guards what follows; never held with the slot's
  std::optional<Clock::time_point> published_;
  std::optional<Error> publicationError_;
  bool awaitingPublication_ = false;
  std::optional<int64_t> requestNumber_;
  Waker waker_;
};

namespace detail {

// What an AnswerWaiter shares with the waker it hands out and with its timer's
// handler: a sender on another thread may still run the waker, and the timer's
// handler may still be queued, when the waiter is gone.
class AnswerWaiterState : public std::enable_shared_from_this<AnswerWaiterState> {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AnswerWaiterState(boost::asio::any_io_executor executor)
      : executor_(executor), timer_(executor) {}

  const boost::asio::any_io_executor& executor() const { return executor_; }

  // Swapped in: Boost 1.81's move assignment of an any_completion_handler
  // wraps the handler in a copy of itself, endlessly.
  void suspend(boost::asio::any_completion_handler<void()> resume) { resume_.swap(resume); }
  // On the executor. Resumes the waiter in place, if it is suspended.
  void resume() {
    if (auto resume = std::exchange(resume_, nullptr)) std::move(resume)();
  }

  // Resumes the suspended waiter by `at`. The timer is left armed when a wait
  // ends, and a later request's deadline lies after the one it is armed for:
  // that wait is resumed early once, looks, and arms the timer for its own
  // deadline. So the timer is set about once per time-out, not per request.
  void resumeBy(Clock::time_point at) {
    if (armedFor_ <= at) return;
    armedFor_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;  // set again, or stopped
      self->armedFor_ = Clock::time_point::max();
      self->resume();
    });
  }

  void stopTimer() {
    timer_.cancel();
    armedFor_ = Clock::time_point::max();
  }

 private:
  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer timer_;
  // When the armed timer expires; max when it is not armed.
  Clock::time_point armedFor_ = Clock::time_point::max();
  // Move-only like the coroutine's handler it holds, so it takes that handler
  // as it is, without a shared copy of it.
  boost::asio::any_completion_handler<void()> resume_;
};

}  // namespace detail

// Waits for the answers of one request after another without holding the
// executor it runs on: each wait ends with the first of the slot's value, a
// failed publication, a stop request, or `timeout` after the publication
// completed (AnswerWait::lookAtAnswer). Whatever ends a wait resumes the waiter
// through the executor, in place when it already runs there: the message
// handler that puts the answer on the network executor resumes the poller
// inside its own call, so the next request is published before the handler
// returns, and no thread is woken. One waiter serves many requests with one
// waker and one timer; waits on it are made one at a time.
template <typename T>
class AnswerWaiter {
 public:
  using Clock = typename AnswerWait<T>::Clock;

  explicit AnswerWaiter(boost::asio::any_io_executor executor)
      : state_(std::make_shared<detail::AnswerWaiterState>(std::move(executor))),
        wake_(std::make_shared<const std::function<void()>>([state = state_] {
          boost::asio::dispatch(state->executor(), [state] { state->resume(); });
        })) {}
  AnswerWaiter(const AnswerWaiter&) = delete;
  AnswerWaiter& operator=(const AnswerWaiter&) = delete;
  // A timer left armed would keep the executor's run going until it expires.
  ~AnswerWaiter() { state_->stopTimer(); }

  boost::asio::awaitable<typename AnswerWait<T>::Taken> wait(std::shared_ptr<AnswerWait<T>> answer,
                                                             std::stop_token stop,
                                                             typename Clock::duration timeout) {
    namespace asio = boost::asio;
    answer->setWaker(wake_);
    // Ended before this wait returns, and its destruction waits for a
    // callback that runs meanwhile: it may refer to this waiter.
    std::stop_callback onStop(stop, [this] { (*wake_)(); });
    const typename Clock::time_point firstDeadline = Clock::now() + timeout;
    for (;;) {
      typename AnswerWait<T>::Look look =
          answer->lookAtAnswer(stop.stop_requested(), firstDeadline, timeout, Clock::now());
      if (look.taken) {
        answer->setWaker(nullptr);
        co_return std::move(*look.taken);
      }
      auto suspend = [this, &look](auto handler) {
        state_->suspend(std::move(handler));
        if (look.lookAgainAt != Clock::time_point::max()) state_->resumeBy(look.lookAgainAt);
      };
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(suspend,
                                                                           asio::use_awaitable);
    }
  }

 private:
  std::shared_ptr<detail::AnswerWaiterState> state_;
  Waker wake_;
};

// One wait for one request's answer, on a waiter of its own.
template <typename T>
boost::asio::awaitable<typename AnswerWait<T>::Taken> awaitAnswer(
    std::shared_ptr<AnswerWait<T>> wait, std::stop_token stop,
    typename AnswerWait<T>::Clock::duration timeout) {
  const auto executor = co_await boost::asio::this_coro::executor;
  AnswerWaiter<T> waiter(executor);
  typename AnswerWait<T>::Taken taken = co_await waiter.wait(std::move(wait), stop, timeout);
  co_return taken;
}

}  // namespace quillmar
