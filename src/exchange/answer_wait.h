#pragma once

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
  void setRequestNumber(int64_t requestNumber) {
    std::lock_guard lock(mu_);
    requestNumber_ = requestNumber;
  }
  // None when the publisher does not number its requests.
  std::optional<int64_t> requestNumber() const {
    std::lock_guard lock(mu_);
    return requestNumber_;
  }

  // Run (outside any lock) whenever the receiver has something new to look at:
  // the answer or the publication's outcome. It must not block. Null: nobody
  // to wake.
  void setWaker(std::function<void()> wake) {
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
  std::function<void()> waker_;
};

namespace detail {

// The one suspended look of an answer's wait, resumed once by whichever comes
// first: the slot's waker or the look's timer.
class AnswerWaitState {
 public:
  explicit AnswerWaitState(boost::asio::any_io_executor executor)
      : executor_(executor), timer_(executor) {}

  boost::asio::steady_timer& timer() { return timer_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }

  void suspend(std::function<void()> resume) { resume_ = std::move(resume); }
  // On the executor. Resumes the waiter in place, if it is suspended.
  void resume() {
    if (auto resume = std::exchange(resume_, nullptr)) resume();
  }

 private:
  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer timer_;
  std::function<void()> resume_;
};

}  // namespace detail

// Waits for a request's answer without holding the executor it runs on: the
// first of the slot's value, a failed publication, a stop request, or
// `timeout` after the publication completed (AnswerWait::lookAtAnswer). Whatever
// ends the wait resumes the waiter through the executor, in place when it
// already runs there: the message handler that puts the answer on the network
// executor resumes the poller inside its own call, so the next request is
// published before the handler returns, and no thread is woken.
template <typename T>
boost::asio::awaitable<typename AnswerWait<T>::Taken> awaitAnswer(
    std::shared_ptr<AnswerWait<T>> wait, std::stop_token stop,
    typename AnswerWait<T>::Clock::duration timeout) {
  namespace asio = boost::asio;
  using Clock = typename AnswerWait<T>::Clock;

  const auto executor = co_await asio::this_coro::executor;
  // Shared with the waker, which a sender on another thread may still be
  // running when this wait has ended.
  auto state = std::make_shared<detail::AnswerWaitState>(executor);
  std::function<void()> wake = [state] {
    asio::dispatch(state->executor(), [state] {
      state->timer().cancel();
      state->resume();
    });
  };
  wait->setWaker(wake);
  std::stop_callback<std::function<void()>> onStop(stop, wake);
  const typename Clock::time_point firstDeadline = Clock::now() + timeout;
  for (;;) {
    typename AnswerWait<T>::Look look =
        wait->lookAtAnswer(stop.stop_requested(), firstDeadline, timeout, Clock::now());
    if (look.taken) {
      wait->setWaker(nullptr);
      state->timer().cancel();
      co_return std::move(*look.taken);
    }
    auto suspend = [&state, &look](auto handler) {
      auto resume = std::make_shared<decltype(handler)>(std::move(handler));
      state->suspend([resume] { (*resume)(); });
      if (look.lookAgainAt == Clock::time_point::max()) return;
      state->timer().expires_at(look.lookAgainAt);
      state->timer().async_wait([state](const boost::system::error_code& ec) {
        if (!ec) state->resume();  // cancelled: a wake-up has resumed, or will
      });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(suspend,
                                                                         asio::use_awaitable);
  }
}

}  // namespace quillmar
