#include "influx/detail/run_post.h"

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

asio::awaitable<void> runPost(std::shared_ptr<Post> post) {
  if (std::optional<Connection> kept = post->pool->take(post->route.key())) {
    post->connection = std::move(*kept);
  } else {
    const bool connected = co_await connect(post);
    if (!connected) co_return;
  }

  bool reusable = false;
  std::optional<HttpAnswer> answer;
  if (post->connection.tls) {
    reusable = co_await sendAndReceive(post, *post->connection.tls, answer);
  } else {
    reusable = co_await sendAndReceive(post, *post->connection.plain, answer);
  }
  if (reusable) {
    post->connection.tcp().expires_never();
    post->pool->idle.emplace(ConnectionPool::Idle{std::move(post->connection), post->route.key(),
                                                  std::chrono::steady_clock::now()});
  } else {
    post->connection.tcp().close();
  }
  // Only now: the next post, which may start at once, finds the connection.
  if (answer) post->finish(std::move(*answer));
}

}  // namespace

void spawnPost(const asio::any_io_executor& executor, std::shared_ptr<Post> post) {
  asio::co_spawn(executor, runPost(post), [post](const std::exception_ptr& failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      post->fail(error.what());
    } catch (...) {
      post->fail("unknown error");
    }
  });
}

}  // namespace quillmar::influx::detail
