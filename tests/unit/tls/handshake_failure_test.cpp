#include "tls/handshake_failure.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <memory>
#include <string>
#include <vector>

namespace quillmar {
namespace {

boost::system::error_code sslError(int reason) {
  return {static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)),
          boost::asio::error::get_ssl_category()};
}

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// A connection of a context labelled with these files, whose handshake
// failed with `ec` and, on our side, `verifyResult`.
std::string describe(const std::string& caFile, const std::string& clientCert,
                     const boost::system::error_code& ec, long verifyResult = X509_V_OK) {
  std::unique_ptr<SSL_CTX, SslDeleter> context(SSL_CTX_new(TLS_client_method()));
  labelTLSFiles(context.get(), caFile, clientCert);
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(context.get()));
  SSL_set_verify_result(ssl.get(), verifyResult);
  return describeTLSFailure(ssl.get(), ec, "broker", "broker.lan");
}

TEST(DescribeTLSFailure, NamesTheSideThatRefusedAndTheFile) {
  struct Case {
    const char* label;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"our CA file does not trust theirs",
       describe("/etc/quillmar/ca.pem", "/etc/quillmar/client.pem", sslError(134),
                X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY),
       "tls: the CA file /etc/quillmar/ca.pem does not trust the broker's certificate (unable to "
       "get local issuer certificate)"},
      {"no CA file: the system's store",
       describe("", "", sslError(134), X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN),
       "tls: the system's trust store does not trust the broker's certificate (self-signed "
       "certificate in certificate chain)"},
      {"a clock before the certificate's start",
       describe("ca.pem", "client.pem", sslError(134), X509_V_ERR_CERT_NOT_YET_VALID),
       "tls: the broker's certificate is not yet valid (is the board's clock right?)"},
      {"another name",
       describe("ca.pem", "client.pem", sslError(134), X509_V_ERR_HOSTNAME_MISMATCH),
       "tls: the broker's certificate is not valid for broker.lan (hostname mismatch)"},
      {"the peer refused our certificate",
       describe("ca.pem", "/etc/quillmar/client.pem",
                sslError(SSL_AD_REASON_OFFSET + SSL_AD_UNKNOWN_CA)),
       "tls: the broker refused our client certificate /etc/quillmar/client.pem (tlsv1 alert "
       "unknown ca)"},
      {"the peer wants a certificate we do not have",
       describe("ca.pem", "", sslError(SSL_AD_REASON_OFFSET + SSL_AD_CERTIFICATE_REQUIRED)),
       "tls: the broker wants a client certificate (tlsv13 alert certificate required)"},
      {"another alert",
       describe("ca.pem", "c.pem", sslError(SSL_AD_REASON_OFFSET + SSL_AD_PROTOCOL_VERSION)),
       "tls: the broker ended the handshake (tlsv1 alert protocol version)"},
      {"no TLS on the port", describe("ca.pem", "c.pem", sslError(SSL_R_WRONG_VERSION_NUMBER)),
       "tls: the broker's port does not answer in TLS (wrong version number (SSL routines))"},
      {"closed during the handshake",
       describe("ca.pem", "c.pem", boost::asio::ssl::error::stream_truncated),
       "tls: the broker closed the connection during the handshake (stream truncated)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected) << c.label;
}

TEST(DescribeTLSFailure, AfterTheHandshakeAnAlertOrAResetOfACertificateAskedForIsARefusal) {
  std::unique_ptr<SSL_CTX, SslDeleter> context(SSL_CTX_new(TLS_client_method()));
  labelTLSFiles(context.get(), "ca.pem", "client.pem");
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(context.get()));
  EXPECT_EQ(describeFailureAfterHandshake(
                ssl.get(), sslError(SSL_AD_REASON_OFFSET + SSL_AD_BAD_CERTIFICATE), "broker"),
            "tls: the broker refused our client certificate client.pem (sslv3 alert bad "
            "certificate)");
  // A reset is told as a likely refusal only where the peer asked for a
  // certificate (here SSL_version reads TLS 1.3, the method's highest).
  EXPECT_EQ(
      describeFailureAfterHandshake(ssl.get(), boost::asio::error::connection_reset, "broker"),
      std::nullopt);
  noteCertificateRequested(ssl.get());
  EXPECT_EQ(
      describeFailureAfterHandshake(ssl.get(), boost::asio::error::connection_reset, "broker"),
      "tls: the broker closed the connection right after the handshake, as it does when it "
      "refuses our client certificate client.pem (Connection reset by peer)");
  EXPECT_EQ(describeFailureAfterHandshake(ssl.get(), boost::asio::error::timed_out, "broker"),
            std::nullopt);
}

}  // namespace
}  // namespace quillmar
