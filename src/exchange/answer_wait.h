#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

#include "exchange/one_slot.h"

namespace quillmar {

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
// `timeout` after the publication completed (OneSlot::lookAtAnswer). Whatever
// ends the wait resumes the waiter through the executor, in place when it
// already runs there: the message handler that puts the answer on the network
// executor resumes the poller inside its own call, so the next request is
// published before the handler returns, and no thread is woken.
template <typename T>
boost::asio::awaitable<typename OneSlot<T>::Taken> awaitAnswer(
    std::shared_ptr<OneSlot<T>> slot, std::stop_token stop,
    typename OneSlot<T>::Clock::duration timeout) {
  namespace asio = boost::asio;
  using Clock = typename OneSlot<T>::Clock;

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
  slot->setWaker(wake);
  std::stop_callback<std::function<void()>> onStop(stop, wake);
  const typename Clock::time_point firstDeadline = Clock::now() + timeout;
  for (;;) {
    typename OneSlot<T>::Look look =
        slot->lookAtAnswer(stop.stop_requested(), firstDeadline, timeout, Clock::now());
    if (look.taken) {
      slot->setWaker(nullptr);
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
