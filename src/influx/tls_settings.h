#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "core/errors.h"

namespace quillmar {

// Debian's trust store: the hashed links that ca-certificates keeps, read one
// certificate at a time, when a handshake asks for it.
inline constexpr const char* kSystemTrustDir = "/etc/ssl/certs";

using InfluxTLSContext = std::shared_ptr<boost::asio::ssl::context>;

// The TLS settings of every connection to an https store, built once at
// start-up: TLS 1.2 or 1.3, the server's certificate verified against the
// certificates of `caCertPath` alone, or against the system's trust store in
// `systemTrustDir` when no CA file is named. The name check is per connection
// (applyServerName). A CA file that cannot be read or holds no certificate is
// an error naming it, in the broker's CA file's words.
Result<InfluxTLSContext> newInfluxTLSContext(const std::string& caCertPath,
                                             const std::string& systemTrustDir = kSystemTrustDir);

// The store's TLS settings from "influxdb_tls" and "influxdb_ca_cert": none
// for plain HTTP. A CA file without TLS is refused, since whoever named one
// expects the token to be protected.
Result<InfluxTLSContext> influxTLSFor(bool useTLS, const std::string& caCertPath);

}  // namespace quillmar
