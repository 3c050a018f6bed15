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

asio::awaitable<bool> connect(std::shared_ptr<Exchange> ex) {
  // Cancelled before it began: a lookup would only be walked away from.
  if (ex->finished()) co_return false;
  // A name lookup cannot be interrupted. It runs on a thread of its own, so one
  // that hangs (a nameserver that drops packets) holds back no later lookup;
  // when the time limit passes first, the exchange fails at once and walks
  // away from it, and the lookup, when it ends, finds nothing of the exchange's.
  asio::steady_timer lookupLimit(ex->lookupWake.get_executor(), ex->deadline);
  lookupLimit.async_wait([ex](const error_code& ec) {
    if (ec) return;
    ex->fail(ex->timedOut());
    ex->lookupWake.cancel();
  });
  Result<Endpoints> resolved =
      co_await lookUp(ex->route.host, ex->route.port, ex->lookupWake, asioWordedLookup);
  lookupLimit.cancel();
  if (ex->finished()) co_return false;
  if (!resolved) {
    std::string reason =
        fmt::format("dial tcp: lookup {}: {}", ex->route.host, resolved.error().message());
    ex->fail(ex->route.viaProxy ? "proxy: " + reason : reason);
    co_return false;
  }

  // Connecting has a shorter limit of its own, within the exchange's.
  const auto left = ex->deadline - std::chrono::steady_clock::now();
  const bool ownLimitFirst = ex->settings.connectTimeout < left;
  beast::tcp_stream& stream = *ex->connection.plain;
  stream.expires_after(ownLimitFirst ? ex->settings.connectTimeout : left);
  auto connected = co_await stream.async_connect(*resolved, asTuple);
  error_code ec = std::get<0>(connected);
  if (ec) {
    ex->fail(ex->connectFailure(
        ec == beast::error::timeout && ownLimitFirst
            ? fmt::format("connect timed out after {} ms", ex->settings.connectTimeout.count())
            : ex->reasonOf(ec)));
    co_return false;
  }
  error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  if (ex->route.tunnel()) {
    const bool tunnelled = co_await openTunnel(ex);
    if (!tunnelled) co_return false;
  }
  if (ex->route.tls) co_return co_await startTLS(ex);
  co_return true;
}

}  // namespace quillmar::influx::detail
