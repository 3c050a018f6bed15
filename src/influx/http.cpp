#include "influx/http.h"

#include <boost/asio/post.hpp>
#include <functional>
#include <future>
#include <utility>

#include "core/text.h"
#include "influx/detail/pool.h"
#include "influx/detail/post.h"
#include "influx/detail/run_post.h"

namespace quillmar {

namespace asio = boost::asio;
using influx::detail::ConnectionPool;
using influx::detail::Post;

namespace {

// Runs `job` on the executor and waits for it, unless the caller already is
// the executor's thread.
template <typename Job>
void runOn(IoThread& io, Job job) {
  if (io.runningInThisThread() || io.context().stopped()) return job();
  std::promise<void> done;
  asio::post(io.executor(), [&done, &job] {
    job();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace

std::string_view HttpAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return {};
}

HttpClient::HttpClient(HttpSettings settings, IoThreadPtr io,
                       std::shared_ptr<boost::asio::ssl::context> tls)
    : settings_(settings),
      io_(io ? std::move(io) : std::make_shared<IoThread>()),
      tls_(std::move(tls)),
      pool_(std::make_shared<ConnectionPool>()) {}

HttpClient::~HttpClient() {
  // The idle socket belongs to the executor: it is closed there, before the
  // executor (if it is this client's own) goes.
  runOn(*io_, [pool = pool_] { pool->idle.reset(); });
}

// Needs no lock: the pool is touched only on the executor, and a write in
// flight holds its connection outside the pool.
void HttpClient::CloseIdleConnections() {
  runOn(*io_, [pool = pool_] { pool->idle.reset(); });
}

void HttpClient::PostAsync(std::stop_token ctx, const HttpPost& request, PostDone done) {
  // `done` stays here when the request cannot be sent at all.
  Result<std::shared_ptr<Post>> prepared =
      influx::detail::preparePost(io_->context(), settings_, request, pool_, tls_, done);
  if (!prepared) {
    asio::post(io_->executor(),
               [done = std::move(done), error = prepared.error()] { done(error); });
    return;
  }
  std::shared_ptr<Post> post = std::move(prepared).value();
  const auto executor = io_->executor();
  if (!ctx.stop_possible()) {
    influx::detail::spawnPost(executor, std::move(post));
    return;
  }
  // Everything of the post, its cancellation included, happens on the
  // executor; the callback holds no reference, so a finished post can go.
  std::weak_ptr<Post> weak = post;
  asio::post(executor, [post, weak, executor, ctx = std::move(ctx)] {
    auto cancel = [weak, executor] {
      if (auto running = weak.lock()) {
        asio::post(executor, [running = std::move(running)] { running->cancel(); });
      }
    };
    post->onCancel.emplace(ctx, std::function<void()>(cancel));
    if (ctx.stop_requested()) return;  // ended by the callback, before anything is sent
    influx::detail::spawnPost(executor, post);
  });
}

}  // namespace quillmar
