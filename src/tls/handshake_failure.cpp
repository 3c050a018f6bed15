#include "tls/handshake_failure.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ssl/error.hpp>
#include <memory>

namespace quillmar {

namespace {

struct TLSFilesLabel {
  std::string caFile;
  std::string clientCertFile;
};

void freeLabel(void*, void* label, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<TLSFilesLabel*>(label);
}

int labelIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeLabel);
  return index;
}

int requestedIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool certificateRequested(SSL* ssl) {
  return ssl != nullptr && requestedIndex() >= 0 &&
         SSL_get_ex_data(ssl, requestedIndex()) != nullptr;
}

const TLSFilesLabel* labelOf(SSL* ssl) {
  if (ssl == nullptr || labelIndex() < 0) return nullptr;
  return static_cast<const TLSFilesLabel*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), labelIndex()));
}

// The alerts a server sends when it does not accept the client's certificate
// (or its absence).
bool refusesClientCertificate(int alert) {
  switch (alert) {
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_ACCESS_DENIED:
    case SSL_AD_CERTIFICATE_REQUIRED:
      return true;
    default:
      return false;
  }
}

// What a peer that answers a ClientHello with something other than TLS makes
// the record layer say.
bool notTLS(int reason) {
  switch (reason) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_WRONG_SSL_VERSION:
    case SSL_R_UNEXPECTED_MESSAGE:
      return true;
    default:
      return false;
  }
}

std::string trustedBy(const TLSFilesLabel* label) {
  if (label == nullptr || label->caFile.empty()) return "the system's trust store";
  return "the CA file " + label->caFile;
}

// Our side refused the peer's certificate.
std::string verifyFailure(long verifyResult, const TLSFilesLabel* label, std::string_view peer,
                          std::string_view serverName) {
  const std::string detail = X509_verify_cert_error_string(verifyResult);
  switch (verifyResult) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return fmt::format("tls: {} does not trust the {}'s certificate ({})", trustedBy(label), peer,
                         detail);
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return fmt::format("tls: the {}'s certificate is not yet valid (is the board's clock right?)",
                         peer);
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return fmt::format("tls: the {}'s certificate has expired ({})", peer, detail);
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return fmt::format("tls: the {}'s certificate is not valid for {} ({})", peer, serverName,
                         detail);
    default:
      return fmt::format("tls: the {}'s certificate was refused ({})", peer, detail);
  }
}

// The alert the peer sent, when that is what the error is.
std::optional<int> alertFrom(const boost::system::error_code& ec) {
  if (ec.category() != boost::asio::error::get_ssl_category()) return std::nullopt;
  const auto code = static_cast<unsigned long>(ec.value());
  const int reason = ERR_GET_REASON(code);
  if (ERR_GET_LIB(code) != ERR_LIB_SSL || reason <= SSL_AD_REASON_OFFSET ||
      reason > SSL_AD_REASON_OFFSET + 255) {
    return std::nullopt;
  }
  return reason - SSL_AD_REASON_OFFSET;
}

std::string alertFailure(int alert, const boost::system::error_code& ec, const TLSFilesLabel* label,
                         std::string_view peer) {
  const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
  const std::string detail = reason != nullptr ? reason : SSL_alert_desc_string_long(alert);
  if (!refusesClientCertificate(alert)) {
    return fmt::format("tls: the {} ended the handshake ({})", peer, detail);
  }
  if (label == nullptr || label->clientCertFile.empty()) {
    return fmt::format("tls: the {} wants a client certificate ({})", peer, detail);
  }
  return fmt::format("tls: the {} refused our client certificate {} ({})", peer,
                     label->clientCertFile, detail);
}

}  // namespace

void labelTLSFiles(SSL_CTX* context, std::string caFile, std::string clientCertFile) {
  if (context == nullptr || labelIndex() < 0) return;
  auto label =
      std::make_unique<TLSFilesLabel>(TLSFilesLabel{std::move(caFile), std::move(clientCertFile)});
  delete static_cast<TLSFilesLabel*>(SSL_CTX_get_ex_data(context, labelIndex()));
  if (SSL_CTX_set_ex_data(context, labelIndex(), label.get()) == 1) label.release();
}

void noteCertificateRequested(SSL* ssl) {
  // Any non-null pointer marks it; nothing is owned.
  if (requestedIndex() >= 0) SSL_set_ex_data(ssl, requestedIndex(), ssl);
}

std::string describeTLSFailure(SSL* ssl, const boost::system::error_code& ec, std::string_view peer,
                               std::string_view serverName) {
  const TLSFilesLabel* label = labelOf(ssl);
  const long verifyResult = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verifyResult != X509_V_OK) return verifyFailure(verifyResult, label, peer, serverName);
  if (ec == boost::asio::ssl::error::stream_truncated || ec == boost::asio::error::eof) {
    return fmt::format("tls: the {} closed the connection during the handshake ({})", peer,
                       ec.message());
  }
  if (auto alert = alertFrom(ec)) return alertFailure(*alert, ec, label, peer);
  if (ec.category() == boost::asio::error::get_ssl_category()) {
    const auto code = static_cast<unsigned long>(ec.value());
    if (ERR_GET_LIB(code) == ERR_LIB_SSL && notTLS(ERR_GET_REASON(code))) {
      return fmt::format("tls: the {}'s port does not answer in TLS ({})", peer, ec.message());
    }
  }
  return fmt::format("tls: {}", ec.message());
}

std::optional<std::string> describeFailureAfterHandshake(SSL* ssl,
                                                         const boost::system::error_code& ec,
                                                         std::string_view peer) {
  if (ssl == nullptr) return std::nullopt;
  const TLSFilesLabel* label = labelOf(ssl);
  if (auto alert = alertFrom(ec)) return alertFailure(*alert, ec, label, peer);
  if (ec.category() == boost::asio::error::get_ssl_category()) {
    return fmt::format("tls: {}", ec.message());
  }
  const bool closed = ec == boost::asio::error::connection_reset || ec == boost::asio::error::eof ||
                      ec == boost::asio::ssl::error::stream_truncated;
  if (!closed || SSL_version(ssl) != TLS1_3_VERSION || !certificateRequested(ssl) ||
      label == nullptr || label->clientCertFile.empty()) {
    return std::nullopt;
  }
  return fmt::format(
      "tls: the {} closed the connection right after the handshake, as it does when it refuses "
      "our client certificate {} ({})",
      peer, label->clientCertFile, ec.message());
}

}  // namespace quillmar
