#include "poller/executor_waits.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>

namespace quillmar {

namespace asio = boost::asio;

namespace {
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

asio::awaitable<bool> sleepOnExecutorUntil(std::stop_token ctx,
                                           std::chrono::steady_clock::time_point deadline) {
  const auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
  std::function<void()> wake = [executor, timer] {
    asio::dispatch(executor, [timer] { timer->cancel(); });
  };
  std::stop_callback<std::function<void()>> onStop(ctx, wake);
  // A stop requested before the callback was registered has run it here, on the
  // executor, and cancelled a timer nobody waited on yet: the wait would last
  // until the deadline, a whole polling interval later.
  if (ctx.stop_requested()) co_return false;
  auto waited = co_await timer->async_wait(asTuple);
  (void)waited;  // expired or cancelled: ctx tells which
  co_return !ctx.stop_requested();
}

asio::awaitable<bool> awaitOpen(StartGate& gate, std::stop_token ctx,
                                std::chrono::nanoseconds bound) {
  const auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(bound));
  std::function<void()> wake = [executor, timer] {
    asio::post(executor, [timer] { timer->cancel(); });
  };
  gate.whenOpen(wake);
  std::stop_callback<std::function<void()>> onStop(ctx, wake);
  const bool waitNeeded = !gate.isOpen() && !ctx.stop_requested();
  if (waitNeeded) {
    auto waited = co_await timer->async_wait(asTuple);
    (void)waited;  // expired or cancelled: the gate and ctx tell which
  }
  co_return gate.isOpen();
}

}  // namespace quillmar
