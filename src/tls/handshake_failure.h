#pragma once

#include <openssl/ssl.h>

#include <boost/system/error_code.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar {

// Records on `context` which files its trust anchors and its client
// certificate came from, so that a failed handshake can name them. Either may
// be empty: the system's trust store, no client certificate.
void labelTLSFiles(SSL_CTX* context, std::string caFile, std::string clientCertFile);

// Records that the peer asked `ssl` for a client certificate (called by the
// settings' certificate callback).
void noteCertificateRequested(SSL* ssl);

// Why a TLS handshake (or, with TLS 1.3, the first read after it, where the
// peer's verdict on our certificate arrives) failed, with the side named: the
// peer refused our client certificate (an alert from it), our trust anchors
// do not accept its certificate, a certificate not yet valid by the board's
// clock, a port that does not speak TLS at all. `peer` names the other side
// ("broker"); `serverName` is the name its certificate was checked against.
// Starts with "tls: ".
std::string describeTLSFailure(SSL* ssl, const boost::system::error_code& ec, std::string_view peer,
                               std::string_view serverName);

// A read that failed on a connection whose handshake had succeeded: with TLS
// 1.3 the peer's verdict on our certificate comes only then, as an alert, or,
// when our next record reached a peer that had already closed, as a reset
// that swallowed the alert. The description when that is what it was, or may
// have been; nullopt for any other failure.
std::optional<std::string> describeFailureAfterHandshake(SSL* ssl,
                                                         const boost::system::error_code& ec,
                                                         std::string_view peer);

}  // namespace quillmar
