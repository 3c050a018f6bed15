#include "influx/detail/tls_handshake.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ssl/stream_base.hpp>
#include <string>
#include <string_view>
#include <tuple>

#include "tls/tls_config.h"

namespace quillmar::influx::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// Why the server's certificate was refused, in the words a user looks for.
std::string certificateFailure(long verifyResult, std::string_view serverName) {
  const std::string detail = X509_verify_cert_error_string(verifyResult);
  switch (verifyResult) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return fmt::format("tls: certificate from an untrusted issuer ({})", detail);
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return fmt::format("tls: certificate expired ({})", detail);
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return fmt::format("tls: certificate not yet valid ({})", detail);
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return fmt::format("tls: certificate name mismatch: not valid for {} ({})", serverName,
                         detail);
    default:
      return fmt::format("tls: certificate verify failed ({})", detail);
  }
}

}  // namespace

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
    const long verified = SSL_get_verify_result(ssl);
    ex->fail(verified != X509_V_OK ? certificateFailure(verified, ex->route.serverName)
                                   : fmt::format("tls handshake: {}", ex->reasonOf(ec)));
    co_return false;
  }
  co_return true;
}

}  // namespace quillmar::influx::detail
