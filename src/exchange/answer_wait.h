#pragma once

#include <boost/asio/as_tuple.hpp>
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

// Waits for a request's answer without holding the executor it runs on: the
// first of the slot's value, a failed publication, a stop request, or
// `timeout` after the publication completed (OneSlot::lookAtAnswer). Whatever
// ends the wait cancels the wait's timer through the executor, in place when it
// already runs there: the message handler that puts the answer on the network
// executor wakes no thread, it only queues the waiter's next step.
template <typename T>
boost::asio::awaitable<typename OneSlot<T>::Taken> awaitAnswer(
    std::shared_ptr<OneSlot<T>> slot, std::stop_token stop,
    typename OneSlot<T>::Clock::duration timeout) {
  namespace asio = boost::asio;
  using Clock = typename OneSlot<T>::Clock;
  static constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

  const auto executor = co_await asio::this_coro::executor;
  // Shared with the waker, which a sender on another thread may still be
  // running when this wait has ended.
  auto timer = std::make_shared<asio::steady_timer>(executor);
  std::function<void()> wake = [executor, timer] {
    asio::dispatch(executor, [timer] { timer->cancel(); });
  };
  slot->setWaker(wake);
  std::stop_callback<std::function<void()>> onStop(stop, wake);
  const typename Clock::time_point firstDeadline = Clock::now() + timeout;
  for (;;) {
    typename OneSlot<T>::Look look =
        slot->lookAtAnswer(stop.stop_requested(), firstDeadline, timeout, Clock::now());
    if (look.taken) {
      slot->setWaker(nullptr);
      co_return std::move(*look.taken);
    }
    timer->expires_at(look.lookAgainAt);
    auto waited = co_await timer->async_wait(asTuple);
    (void)waited;  // woken or expired: the next look tells which
  }
}

}  // namespace quillmar
