/*
 * Turns the store's TLS options into one client context, or a null pointer for plain HTTP.
 * influxTLSFor rejects options that contradict each other and leaves the building to
 * newInfluxTLSContext, which loads the trust source before it demands verification and a minimum
 * version.
 */
#include "influx/tls_settings.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/system/system_error.hpp>

#include "tls/tls_config.h"

namespace quillmar {

Result<InfluxTLSContext> newInfluxTLSContext(const std::string& caCertPath,
                                             const std::string& systemTrustDir) {
  InfluxTLSContext context;
  try {
    context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  } catch (const boost::system::system_error& error) {
    return Error(std::string("creating TLS context: ") + error.what());
  }
  SSL_CTX* native = context->native_handle();
  if (caCertPath.empty()) {
    // Lazily read: a missing directory shows as an untrusted issuer at the
    // first write, like a store whose issuer the system does not know.
    if (SSL_CTX_load_verify_dir(native, systemTrustDir.c_str()) != 1) {
      // OpenSSL queues errors per thread: one left here could be taken for the failure of a later,
      // unrelated TLS call.
      ERR_clear_error();
      return Error(fmt::format("loading the system trust store {}: failed", systemTrustDir));
    }
  } else if (Status trusted = trustOnlyCAFile(native, caCertPath); !trusted) {
    // The read error names the file already.
    if (trusted.error().cause() != nullptr) return trusted.error();
    return Error::wrap(caCertPath, trusted.error());
  }
  // An OpenSSL client does not verify by default: without this, a handshake would accept any
  // certificate, whatever trust was loaded above.
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    ERR_clear_error();
    return Error("setting protocol versions: failed");
  }
  return context;
}

Result<InfluxTLSContext> influxTLSFor(bool useTLS, const std::string& caCertPath) {
  if (!useTLS) {
    if (!caCertPath.empty()) {
      return Error(
          "influxdb_ca_cert is set but influxdb_tls is not true: the token would be sent "
          "without TLS");
    }
    // Success with a null pointer: callers must check the pointer as well as the Result.
    return InfluxTLSContext();
  }
  return newInfluxTLSContext(caCertPath);
}

}  // namespace quillmar
