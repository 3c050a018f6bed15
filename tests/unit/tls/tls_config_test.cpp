// newTLSConfig turns the three PEM files into client settings, or names the first
// thing wrong with them in the order CA file, certificate file, key file, pair.
#include "tls/tls_config.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <map>
#include <system_error>

#include "core/file_io.h"
#include "support/certs.h"
#include "support/process.h"

namespace quillmar {
namespace {

using testing::CertFiles;
using testing::CertMaker;
using testing::KeyEncoding;
using testing::KeyType;
using testing::LeafRequest;

std::string contentOf(const std::string& path) { return readWholeFile(path).value(); }

// Keys and certificates shared by every test of this file: making RSA keys takes
// a while, and no test changes them.
class TLSConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    CertMaker maker(dir_->path());
    auto leaf = [&](const char* name, KeyType type, KeyEncoding encoding) {
      LeafRequest request;
      request.keyType = type;
      request.keyEncoding = encoding;
      auto made = maker.makeLeaf(name, ca(), request);
      ASSERT_TRUE(made.ok()) << made.error().message();
    };
    auto caFiles = maker.makeCA("ca");
    ASSERT_TRUE(caFiles.ok()) << caFiles.error().message();
    auto other = maker.makeCA("other-ca");
    ASSERT_TRUE(other.ok()) << other.error().message();
    leaf("rsa1", KeyType::RSA, KeyEncoding::PKCS1);
    leaf("rsa8", KeyType::RSA, KeyEncoding::PKCS8);
    leaf("ec1", KeyType::ECDSA, KeyEncoding::SEC1);
    leaf("ec8", KeyType::ECDSA, KeyEncoding::PKCS8);
    leaf("ed", KeyType::Ed25519, KeyEncoding::PKCS8);
    ASSERT_TRUE(maker.makeKey("rsa-other", KeyType::RSA, KeyEncoding::PKCS1).ok());
    ASSERT_TRUE(maker.makeKey("ec-other", KeyType::ECDSA, KeyEncoding::SEC1).ok());
    for (const auto& command : std::vector<std::vector<std::string>>{
             {"openssl", "genpkey", "-algorithm", "X25519", "-out", file("x25519.key")},
             {"openssl", "genpkey", "-algorithm", "ED448", "-out", file("ed448.key")},
             {"openssl", "req", "-x509", "-new", "-key", file("ed448.key"), "-subj", "/CN=ed448",
              "-days", "30", "-out", file("ed448.pem")}}) {
      auto ran = testing::runCommand(command);
      ASSERT_TRUE(ran.ok()) << ran.error().message();
    }
    writeSyntheticFiles();
  }

  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static CertFiles ca() { return {file("ca.pem"), file("ca.key")}; }
  static std::string file(std::string_view name) { return dir_->file(name); }
  static std::string write(std::string_view name, std::string_view content) {
    return dir_->write(name, content);
  }

  // Files that hold odd mixtures of blocks, built from the generated ones.
  static void writeSyntheticFiles() {
    std::string caPEM = contentOf(file("ca.pem"));
    std::string otherPEM = contentOf(file("other-ca.pem"));
    std::string rsaCert = contentOf(file("rsa1.pem"));
    std::string rsaKey = contentOf(file("rsa1.key"));
    std::string withHeader = caPEM;
    withHeader.insert(withHeader.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
    write("empty", "");
    write("no-pem", "just some text\nwithout any block\n");
    write("ca-header-only.pem", withHeader);
    write("ca-damaged-then-good.pem",
          "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n" +
              caPEM + "trailing text\n");
    write("ca-with-key.pem", contentOf(file("ca.key")) + caPEM);
    write("ca-twice.pem", caPEM + caPEM);
    write("ca-two.pem", caPEM + otherPEM);
    write("combined.pem", rsaKey + rsaCert);
    write("two-certs", rsaCert + caPEM);
    write("odd-blocks",
          "-----BEGIN FOO-----\n-----END FOO-----\n"
          "-----BEGIN RSA PRIVATE KEY-----\n-----END RSA PRIVATE KEY-----\n");
    write("garbage-key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    write("garbage-cert", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  }

  static TLSFiles filesOf(std::string_view caName, std::string_view certName,
                          std::string_view keyName) {
    return {file(caName), file(certName), file(keyName)};
  }

  static testing::TempDir* dir_;
};

testing::TempDir* TLSConfigTest::dir_ = nullptr;

struct FailureCase {
  const char* ca;
  const char* cert;
  const char* key;
  std::string expected;  // "%s" stands for the temp dir
};

TEST_F(TLSConfigTest, ReportsTheFirstFailureWithItsText) {
  const std::string missing = ": no such file or directory";
  const std::string pair = "loading client cert/key: ";
  const std::vector<FailureCase> cases = {
      // The CA file comes first, even when the client files are broken too.
      {"missing-ca.pem", "missing.pem", "missing.key",
       "reading CA cert: open %s/missing-ca.pem" + missing},
      {"empty", "missing.pem", "missing.key", "parsing CA cert failed"},
      {"no-pem", "rsa1.pem", "rsa1.key", "parsing CA cert failed"},
      {"ca-header-only.pem", "rsa1.pem", "rsa1.key", "parsing CA cert failed"},
      {"rsa1.key", "rsa1.pem", "rsa1.key", "parsing CA cert failed"},
      // Then the certificate file, then the key file.
      {"ca.pem", "missing.pem", "missing.key", pair + "open %s/missing.pem" + missing},
      {"ca.pem", "rsa1.pem", "missing.key", pair + "open %s/missing.key" + missing},
      {"ca.pem", "empty", "empty", pair + "tls: failed to find any PEM data in certificate input"},
      {"ca.pem", "rsa1.key", "rsa1.pem",
       pair + "tls: failed to find certificate PEM data in certificate input, but did find a "
              "private key; PEM inputs may have been switched"},
      {"ca.pem", "odd-blocks", "rsa1.key",
       pair + "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after "
              "skipping PEM blocks of the following types: [FOO RSA PRIVATE KEY]"},
      {"ca.pem", "rsa1.pem", "no-pem", pair + "tls: failed to find any PEM data in key input"},
      {"ca.pem", "rsa1.pem", "rsa1.pem",
       pair + "tls: found a certificate rather than a key in the PEM for the private key"},
      {"ca.pem", "rsa1.pem", "two-certs",
       pair + "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input "
              "after skipping PEM blocks of the following types: [CERTIFICATE CERTIFICATE]"},
      // Then the pair itself: leaf, key, and whether they belong together.
      {"ca.pem", "garbage-cert", "rsa1.key", pair + "x509: malformed certificate"},
      {"ca.pem", "rsa1.pem", "garbage-key", pair + "tls: failed to parse private key"},
      {"ca.pem", "rsa1.pem", "x25519.key",
       pair + "tls: found unknown private key type in PKCS#8 wrapping"},
      {"ca.pem", "rsa1.pem", "ec1.key",
       pair + "tls: private key type does not match public key type"},
      {"ca.pem", "ed.pem", "rsa8.key",
       pair + "tls: private key type does not match public key type"},
      {"ca.pem", "rsa1.pem", "rsa-other.key", pair + "tls: private key does not match public key"},
      {"ca.pem", "ec1.pem", "ec-other.key", pair + "tls: private key does not match public key"},
      {"ca.pem", "ed448.pem", "rsa1.key", pair + "tls: unknown public key algorithm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ca) + " " + c.cert + " " + c.key);
    std::string expected = c.expected;
    if (auto at = expected.find("%s"); at != std::string::npos) {
      expected.replace(at, 2, dir_->path());
    }
    auto settings = newTLSConfig(filesOf(c.ca, c.cert, c.key));
    ASSERT_FALSE(settings.ok());
    EXPECT_EQ(settings.error().message(), expected);
  }
}

TEST_F(TLSConfigTest, KeepsTheFileErrorInsideTheWrappers) {
  auto caMissing = newTLSConfig(filesOf("missing-ca.pem", "rsa1.pem", "rsa1.key"));
  ASSERT_FALSE(caMissing.ok());
  ASSERT_NE(caMissing.error().cause(), nullptr);
  EXPECT_TRUE(caMissing.error().is(std::make_error_code(std::errc::no_such_file_or_directory)));

  auto keyMissing = newTLSConfig(filesOf("ca.pem", "rsa1.pem", "missing.key"));
  ASSERT_FALSE(keyMissing.ok());
  EXPECT_TRUE(keyMissing.error().is(std::make_error_code(std::errc::no_such_file_or_directory)));
}

TEST_F(TLSConfigTest, APathWithANulByteIsNotCutShortToAnotherFile) {
  TLSFiles files = filesOf("ca.pem", "rsa1.pem", "rsa1.key");
  files.caCert += std::string("\0.bak", 5);

  auto settings = newTLSConfig(files);

  ASSERT_FALSE(settings.ok());
  EXPECT_EQ(settings.error().message(),
            "reading CA cert: open " + files.caCert + ": invalid argument");
}

size_t trustAnchorCount(const TLSConfig& settings) {
  X509_STORE* store = SSL_CTX_get_cert_store(settings.context->native_handle());
  size_t certificates = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++certificates;
  }
  return certificates;
}

TEST_F(TLSConfigTest, TrustsEveryUsableCertificateOfTheCAFileOnce) {
  const std::vector<std::pair<const char*, size_t>> cases = {
      {"ca.pem", 1},          {"ca-damaged-then-good.pem", 1},
      {"ca-with-key.pem", 1}, {"ca-twice.pem", 1},
      {"ca-two.pem", 2},
  };
  for (const auto& [caName, anchors] : cases) {
    SCOPED_TRACE(caName);
    auto settings = newTLSConfig(filesOf(caName, "rsa1.pem", "rsa1.key"));
    ASSERT_TRUE(settings.ok()) << settings.error().message();
    EXPECT_EQ(trustAnchorCount(*settings), anchors);
  }
}

TEST_F(TLSConfigTest, AcceptsEveryKeyTypeAndEncoding) {
  const std::vector<std::pair<const char*, const char*>> pairs = {
      {"rsa1.pem", "rsa1.key"}, {"rsa8.pem", "rsa8.key"}, {"ec1.pem", "ec1.key"},
      {"ec8.pem", "ec8.key"},   {"ed.pem", "ed.key"},     {"combined.pem", "combined.pem"},
  };
  for (const auto& [certName, keyName] : pairs) {
    SCOPED_TRACE(certName);
    auto settings = newTLSConfig(filesOf("ca.pem", certName, keyName));
    ASSERT_TRUE(settings.ok()) << settings.error().message();
    SSL_CTX* context = settings->context->native_handle();
    ASSERT_NE(SSL_CTX_get0_certificate(context), nullptr);
    EXPECT_EQ(SSL_CTX_check_private_key(context), 1);
  }
}

TEST_F(TLSConfigTest, SendsTheIntermediatesAfterTheLeaf) {
  write("leaf-and-ca.pem", contentOf(file("ec8.pem")) + contentOf(file("other-ca.pem")));
  auto settings = newTLSConfig(filesOf("ca.pem", "leaf-and-ca.pem", "ec8.key"));
  ASSERT_TRUE(settings.ok()) << settings.error().message();
  STACK_OF(X509)* chain = nullptr;
  ASSERT_EQ(SSL_CTX_get0_chain_certs(settings->context->native_handle(), &chain), 1);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(sk_X509_num(chain), 1);
}

TEST_F(TLSConfigTest, OffersOnlyTLS12AndLaterWithoutResumption) {
  auto settings = newTLSConfig(filesOf("ca.pem", "ec8.pem", "ec8.key"));
  ASSERT_TRUE(settings.ok()) << settings.error().message();
  SSL_CTX* context = settings->context->native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(context), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(context) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_CTX_get_session_cache_mode(context), SSL_SESS_CACHE_OFF);
  EXPECT_NE(SSL_CTX_get_options(context) & SSL_OP_NO_TICKET, 0u);
}

struct ServerNameCase {
  const char* host;
  const char* sni;      // nullptr: none sent
  const char* dnsName;  // name checked against the certificate's DNS names
  const char* ip;       // address checked against its IP addresses
};

TEST_F(TLSConfigTest, AppliesTheServerNamePerConnection) {
  auto settings = newTLSConfig(filesOf("ca.pem", "ec8.pem", "ec8.key"));
  ASSERT_TRUE(settings.ok()) << settings.error().message();
  const std::vector<ServerNameCase> cases = {
      {"broker.example", "broker.example", "broker.example", nullptr},
      {"broker.example..", "broker.example", "broker.example", nullptr},
      {"127.0.0.1", nullptr, nullptr, "127.0.0.1"},
      {"[::1]", nullptr, nullptr, "0:0:0:0:0:0:0:1"},
      {"fe80::1", nullptr, nullptr, "FE80:0:0:0:0:0:0:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(settings->context->native_handle()),
                                                  SSL_free);
    ASSERT_TRUE(applyServerName(ssl.get(), c.host).ok());
    const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
    EXPECT_STREQ(sni, c.sni);
    X509_VERIFY_PARAM* verify = SSL_get0_param(ssl.get());
    EXPECT_STREQ(X509_VERIFY_PARAM_get0_host(verify, 0), c.dnsName);
    char* ip = X509_VERIFY_PARAM_get1_ip_asc(verify);
    EXPECT_STREQ(ip, c.ip);
    OPENSSL_free(ip);
  }
  // The shared settings stay without a name.
  std::unique_ptr<SSL, decltype(&SSL_free)> fresh(SSL_new(settings->context->native_handle()),
                                                  SSL_free);
  EXPECT_EQ(X509_VERIFY_PARAM_get0_host(SSL_get0_param(fresh.get()), 0), nullptr);

  for (const char* bad : {"", "..."}) {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(settings->context->native_handle()),
                                                  SSL_free);
    EXPECT_FALSE(applyServerName(ssl.get(), bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace quillmar
