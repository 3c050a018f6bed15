#include "influx/detail/connect.h"

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>
#include <tuple>

#include "core/text.h"
#include "influx/detail/tls_handshake.h"
#include "influx/detail/tunnel.h"
#include "net/lookup.h"

namespace quillmar::influx::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// The blocking lookup on the lookup's thread: Asio's own resolver, called
// synchronously there, so that a failure reads as it always has in the
// store's errors ("host not found (authoritative)").
Result<Endpoints> asioWordedLookup(const std::string& host, uint16_t port) {
  asio::io_context local;  // a synchronous resolve runs nothing on it
  tcp::resolver resolver(local);
  error_code ec;
  const tcp::resolver::results_type found = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return Error(lowered(ec.message()));
  Endpoints endpoints;
  for (const auto& entry : found) endpoints.push_back(entry.endpoint());
  return endpoints;
}

}  // namespace

asio::awaitable<bool> connect(std::shared_ptr<Post> post) {
  // Cancelled before it began: a lookup would only be walked away from.
  if (post->finished()) co_return false;
  // A name lookup cannot be interrupted. It runs on a thread of its own, so one
  // that hangs (a nameserver that drops packets) holds back no later lookup;
  // when the time limit passes first, the post fails at once and walks
  // away from it, and the lookup, when it ends, finds nothing of the post's.
  asio::steady_timer lookupLimit(post->lookupWake.get_executor(), post->deadline);
  lookupLimit.async_wait([post](const error_code& ec) {
    if (ec) return;
    post->fail(post->timedOut());
    post->lookupWake.cancel();
  });
  Result<Endpoints> resolved =
      co_await lookUp(post->route.host, post->route.port, post->lookupWake, asioWordedLookup);
  lookupLimit.cancel();
  if (post->finished()) co_return false;
  if (!resolved) {
    std::string reason =
        fmt::format("dial tcp: lookup {}: {}", post->route.host, resolved.error().message());
    post->fail(post->route.viaProxy ? "proxy: " + reason : reason);
    co_return false;
  }

  // Connecting has a shorter limit of its own, within the post's.
  const auto left = post->deadline - std::chrono::steady_clock::now();
  const bool ownLimitFirst = post->settings.connectTimeout < left;
  beast::tcp_stream& stream = *post->connection.plain;
  stream.expires_after(ownLimitFirst ? post->settings.connectTimeout : left);
  auto connected = co_await stream.async_connect(*resolved, asTuple);
  error_code ec = std::get<0>(connected);
  if (ec) {
    post->fail(post->connectFailure(
        ec == beast::error::timeout && ownLimitFirst
            ? fmt::format("connect timed out after {} ms", post->settings.connectTimeout.count())
            : post->reasonOf(ec)));
    co_return false;
  }
  error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  if (post->route.tunnel()) {
    const bool tunnelled = co_await openTunnel(post);
    if (!tunnelled) co_return false;
  }
  if (post->route.tls) co_return co_await startTLS(post);
  co_return true;
}

}  // namespace quillmar::influx::detail
