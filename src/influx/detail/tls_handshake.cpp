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

asio::awaitable<bool> startTLS(std::shared_ptr<Post> post) {
  if (!post->tls) {
    post->fail("https needs TLS settings");
    co_return false;
  }
  auto tlsStream = std::make_unique<TlsStream>(std::move(*post->connection.plain), *post->tls);
  post->connection.plain.reset();
  post->connection.tls = std::move(tlsStream);
  SSL* ssl = post->connection.tls->native_handle();
  if (Status named = applyServerName(ssl, post->route.serverName); !named) {
    post->fail(named.error().message());
    co_return false;
  }
  post->limitNextOperation();
  auto shaken =
      co_await post->connection.tls->async_handshake(asio::ssl::stream_base::client, asTuple);
  if (error_code ec = std::get<0>(shaken)) {
    post->fail(ec == beast::error::timeout
                   ? fmt::format("tls handshake: {}", post->reasonOf(ec))
                   : describeTLSFailure(ssl, ec, "InfluxDB server", post->route.serverName));
    co_return false;
  }
  co_return true;
}

}  // namespace quillmar::influx::detail
