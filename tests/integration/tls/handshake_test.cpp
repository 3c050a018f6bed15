// Handshakes with the settings of newTLSConfig against a real mosquitto that
// requires client certificates, and against a recording server where the case is
// about what the client sent (server name, certificate list).
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>

#include "support/certs.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "tls/tls_config.h"
#include "tls_peer.h"

namespace quillmar::testing {
namespace {

// MQTT 3.1.1 CONNECT, clean session, keep-alive 60 s, client id "tls-test".
const std::string kConnect =
    std::string("\x10\x14\x00\x04MQTT\x04\x02\x00\x3c\x00\x08tls-test", 22);
const std::string kConnackAccepted = std::string("\x20\x02\x00\x00", 4);

TLSConfig settingsFor(const TLSFiles& files) {
  auto settings = newTLSConfig(files);
  EXPECT_TRUE(settings.ok()) << settings.error().message();
  return settings.ok() ? *settings : TLSConfig{};
}

TEST(MosquittoHandshake, ConnectsWithTheClientCertificateOfEveryKeyType) {
  for (KeyType type : {KeyType::ECDSA, KeyType::RSA, KeyType::Ed25519}) {
    SCOPED_TRACE(static_cast<int>(type));
    MosquittoOptions options;
    options.keyType = type;
    auto broker = Mosquitto::start(options);
    ASSERT_TRUE(broker.ok()) << broker.error().message();
    TLSConfig settings = settingsFor((*broker)->tlsFiles());
    ASSERT_NE(settings.context, nullptr);
    for (const char* name : {"localhost", "127.0.0.1"}) {
      SCOPED_TRACE(name);
      auto outcome = talkTLS(settings, (*broker)->port(), name, kConnect, 4);
      EXPECT_TRUE(outcome.exchangeOk) << outcome.error;
      EXPECT_EQ(outcome.reply, kConnackAccepted);
    }
  }
}

class MosquittoVerification : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Mosquitto::start();
    ASSERT_TRUE(started.ok()) << started.error().message();
    broker_ = std::move(started).value();
  }
  std::unique_ptr<Mosquitto> broker_;
};

TEST_F(MosquittoVerification, ChecksTheNameAgainstTheBrokerCertificate) {
  // The broker's certificate names localhost, 127.0.0.1 and ::1, and has the
  // common name "quillmar test broker".
  struct Case {
    const char* name;
    long verifyResult;
  };
  const std::vector<Case> cases = {
      {"localhost.", X509_V_OK},
      {"[::1]", X509_V_OK},
      {"wrong.example", X509_V_ERR_HOSTNAME_MISMATCH},
      {"quillmar test broker", X509_V_ERR_HOSTNAME_MISMATCH},
      {"127.0.0.2", X509_V_ERR_IP_ADDRESS_MISMATCH},
  };
  TLSConfig settings = settingsFor(broker_->tlsFiles());
  ASSERT_NE(settings.context, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = talkTLS(settings, broker_->port(), c.name, kConnect, 4);
    EXPECT_EQ(outcome.verifyResult, c.verifyResult) << outcome.error;
    EXPECT_EQ(outcome.exchangeOk, c.verifyResult == X509_V_OK) << outcome.error;
  }
}

TEST_F(MosquittoVerification, RefusesABrokerWhoseCAIsOnlyInTheSystemStore) {
  TLSFiles files = broker_->tlsFiles();
  files.caCert = broker_->certs().otherCA.cert;
  // Where OpenSSL would look for a system store, the broker's CA is waiting.
  ScopedEnv certFile("SSL_CERT_FILE", broker_->caFile());
  ScopedEnv certDir("SSL_CERT_DIR", broker_->dir());
  TLSConfig settings = settingsFor(files);
  auto outcome = talkTLS(settings, broker_->port(), "localhost", kConnect, 4);
  EXPECT_FALSE(outcome.handshakeOk);
  // mosquitto sends its CA along with its own certificate, so the chain ends in
  // a self-signed certificate that the CA file does not hold.
  EXPECT_TRUE(outcome.verifyResult == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
              outcome.verifyResult == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)
      << outcome.verifyResult << " " << outcome.error;
}

// The broker's certificate is issued by an intermediate CA, and the broker
// sends the intermediate after its own certificate. Every certificate of the
// CA file is a trust anchor, whether a root or not; nothing else is.
TEST(MosquittoChain, TrustsTheChainWhenTheCAFileHoldsAnyCertificateOnIt) {
  TempDir dir;
  CertMaker maker(dir.path());
  auto root = maker.makeCA("root");
  ASSERT_TRUE(root.ok()) << root.error().message();
  auto intermediate = maker.makeIntermediateCA("intermediate", *root);
  ASSERT_TRUE(intermediate.ok()) << intermediate.error().message();
  auto unrelated = maker.makeCA("unrelated");
  ASSERT_TRUE(unrelated.ok()) << unrelated.error().message();
  LeafRequest request;
  request.dnsNames = {"localhost"};
  request.withIssuer = true;
  auto chain = maker.makeLeaf("broker", *intermediate, request);
  ASSERT_TRUE(chain.ok()) << chain.error().message();
  MosquittoOptions options;
  options.serverCert = *chain;
  auto broker = Mosquitto::start(options);
  ASSERT_TRUE(broker.ok()) << broker.error().message();

  struct Case {
    const char* label;
    std::string caFile;
    long verifyResult;
  };
  const std::vector<Case> cases = {
      {"the intermediate only", intermediate->cert, X509_V_OK},
      {"the root", root->cert, X509_V_OK},
      {"an unrelated CA", unrelated->cert, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TLSFiles files = (*broker)->tlsFiles();
    files.caCert = c.caFile;
    TLSConfig settings = settingsFor(files);
    ASSERT_NE(settings.context, nullptr);
    auto outcome = talkTLS(settings, (*broker)->port(), "localhost", kConnect, 4);
    EXPECT_EQ(outcome.verifyResult, c.verifyResult) << outcome.error;
    EXPECT_EQ(outcome.exchangeOk, c.verifyResult == X509_V_OK) << outcome.error;
    EXPECT_EQ(outcome.reply, c.verifyResult == X509_V_OK ? kConnackAccepted : "");
  }
}

class RecordingServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = makeTestCerts(dir_.path());
    ASSERT_TRUE(made.ok()) << made.error().message();
    certs_ = *made;
    settings_ = settingsFor({certs_.ca.cert, certs_.client.cert, certs_.client.key});
    ASSERT_NE(settings_.context, nullptr);
  }
  TempDir dir_;
  TestCerts certs_;
  TLSConfig settings_;
};

TEST_F(RecordingServerTest, SendsTheNameAsSNIOnlyForDNSNamesAndNeverResumes) {
  RecordingTLSServer server({.cert = certs_.server, .trustedCAFile = certs_.ca.cert});
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"localhost..", "localhost"},
      {"localhost", "localhost"},
      {"127.0.0.1", std::nullopt},
      {"[::1]", std::nullopt},
  };
  for (const auto& [name, sni] : cases) {
    auto outcome = talkTLS(settings_, server.port(), name, "hi", 2);
    EXPECT_EQ(outcome.reply, "ok") << name << ": " << outcome.error;
  }
  auto records = server.records(cases.size());
  ASSERT_EQ(records.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(records[i].sni, cases[i].second);
    EXPECT_TRUE(records[i].clientCertificate);
    EXPECT_FALSE(records[i].resumed);
  }
}

TEST_F(RecordingServerTest, MatchesAnIPAddressOnlyAgainstIPAddressEntries) {
  // A certificate that writes the address as a DNS name does not cover it.
  CertMaker maker(dir_.path());
  LeafRequest request;
  request.dnsNames = {"127.0.0.1"};
  auto dnsOnly = maker.makeLeaf("dns-only", certs_.ca, request);
  ASSERT_TRUE(dnsOnly.ok()) << dnsOnly.error().message();
  RecordingTLSServer server({.cert = *dnsOnly, .trustedCAFile = certs_.ca.cert});
  auto outcome = talkTLS(settings_, server.port(), "127.0.0.1", "hi", 2);
  EXPECT_FALSE(outcome.handshakeOk);
  EXPECT_EQ(outcome.verifyResult, X509_V_ERR_IP_ADDRESS_MISMATCH) << outcome.error;
}

TEST_F(RecordingServerTest, SendsTheCertificateOnlyWhereTheServerCanAcceptIt) {
  struct Case {
    const char* what;
    std::vector<std::string> namedCAs;
    int maxVersion;
    std::string clientSigalgs;
    bool certificateSent;
  };
  // The client's key is ECDSA.
  const std::vector<Case> cases = {
      {"no names, TLS 1.3", {}, 0, "", true},
      {"own CA named, TLS 1.3", {certs_.otherCA.cert, certs_.ca.cert}, 0, "", true},
      {"other CA named, TLS 1.3", {certs_.otherCA.cert}, 0, "", false},
      {"own CA named, TLS 1.2", {certs_.ca.cert}, TLS1_2_VERSION, "", true},
      {"other CA named, TLS 1.2", {certs_.otherCA.cert}, TLS1_2_VERSION, "", false},
      {"RSA signatures only, TLS 1.3", {}, 0, "RSA-PSS+SHA256:rsa_pss_pss_sha256", false},
      {"RSA signatures only, TLS 1.2", {}, TLS1_2_VERSION, "RSA+SHA256", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingTLSServer server(
        {certs_.server, certs_.ca.cert, c.namedCAs, c.maxVersion, c.clientSigalgs});
    auto outcome = talkTLS(settings_, server.port(), "localhost", "hi", 2);
    auto records = server.records(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].clientCertificate, c.certificateSent);
    // A server that requires a certificate ends the handshake on an empty list.
    EXPECT_EQ(records[0].handshakeOk, c.certificateSent);
    EXPECT_EQ(outcome.exchangeOk, c.certificateSent) << outcome.error;
  }
}

}  // namespace
}  // namespace quillmar::testing
