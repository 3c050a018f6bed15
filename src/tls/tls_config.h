#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace quillmar {

// The TLS client settings shared by every connection attempt to the broker:
// trust anchors from the CA file only, the client chain and key, TLS 1.2 and 1.3,
// peer verification on, no session resumption. No server name: each connection
// applies its own with applyServerName.
struct TLSConfig {
  std::shared_ptr<boost::asio::ssl::context> context;
};

// The three PEM files the settings are built from: the CA certificate(s) that may
// issue the broker's certificate, the client chain (leaf first) and its key.
struct TLSFiles {
  std::string caCert;
  std::string clientCert;
  std::string clientKey;
};

// Builds the settings from the three PEM files.
Result<TLSConfig> newTLSConfig(const TLSFiles& files);

// Applies the server name for one connection: `host` is the broker host exactly
// as configured (an IPv6 literal in brackets). DNS names are sent as SNI without
// trailing dots and checked against the certificate's DNS names; IP literals send
// no SNI and are checked against the certificate's IP addresses.
Status applyServerName(SSL* ssl, std::string_view host);

}  // namespace quillmar

namespace quillmar {

// Makes every certificate of the PEM file at `path` a trust anchor of
// `context`, an intermediate CA as much as a root, by the rules of the
// broker's CA file: "reading CA cert: %w" when it cannot be
// read, "parsing CA cert failed" when it holds no usable certificate. Loads
// nothing else: the system's trust store stays out unless the caller adds it.
Status trustOnlyCAFile(SSL_CTX* context, const std::string& path);

}  // namespace quillmar
