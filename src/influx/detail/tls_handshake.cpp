#include "influx/detail/tls_handshake.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/stream_base.hpp>
#include <string>
#include <string_view>
#include <tuple>

#include "tls/handshake_failure.h"
#include "tls/tls_config.h"

namespace quillmar::influx::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

asio::awaitable<bool> startTLS(std::shared_ptr<Exchange> ex) {
  if (!ex->tls) {
    ex->fail("https needs TLS settings");
    co_return false;
  }
  auto tlsStream = std::make_unique<TlsStream>(std::move(*ex->connection.plain), *ex->tls);
  ex->connection.plain.reset();
  ex->connection.tls = std::move(tlsStream);
  SSL* ssl = ex->connection.tls->native_handle();
  if (Status named = applyServerName(ssl, ex->route.serverName); !named) {
    ex->fail(named.error().message());
    co_return false;
  }
  ex->limitNextOperation();
  auto shaken =
      co_await ex->connection.tls->async_handshake(asio::ssl::stream_base::client, asTuple);
  if (error_code ec = std::get<0>(shaken)) {
    ex->fail(ec == beast::error::timeout
                 ? fmt::format("tls handshake: {}", ex->reasonOf(ec))
                 : describeTLSFailure(ssl, ec, "InfluxDB server", ex->route.serverName));
    co_return false;
  }
  co_return true;
}

}  // namespace quillmar::influx::detail
