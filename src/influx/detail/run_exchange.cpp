#include "influx/detail/run_exchange.h"

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "influx/detail/connect.h"
#include "influx/detail/send_request.h"

namespace quillmar::influx::detail {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> runExchange(std::shared_ptr<Exchange> ex) {
  if (std::optional<Connection> kept = ex->pool->take(ex->route.key())) {
    ex->connection = std::move(*kept);
  } else {
    const bool connected = co_await connect(ex);
    if (!connected) co_return;
  }

  bool reusable = false;
  std::optional<HttpAnswer> answer;
  if (ex->connection.tls) {
    reusable = co_await sendAndReceive(ex, *ex->connection.tls, answer);
  } else {
    reusable = co_await sendAndReceive(ex, *ex->connection.plain, answer);
  }
  if (reusable) {
    ex->connection.tcp().expires_never();
    ex->pool->idle.emplace(ConnectionPool::Idle{std::move(ex->connection), ex->route.key(),
                                                std::chrono::steady_clock::now()});
  } else {
    ex->connection.tcp().close();
  }
  // Only now: the next exchange, which may start at once, finds the connection.
  if (answer) ex->finish(std::move(*answer));
}

}  // namespace

void spawnExchange(const asio::any_io_executor& executor, std::shared_ptr<Exchange> ex) {
  asio::co_spawn(executor, runExchange(ex), [ex](const std::exception_ptr& failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      ex->fail(error.what());
    } catch (...) {
      ex->fail("unknown error");
    }
  });
}

}  // namespace quillmar::influx::detail
