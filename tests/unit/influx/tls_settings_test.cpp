/*
 * Checks how a CA file path and the TLS switch become a TLS context, or an error. Unusable files
 * are compared by their whole message, so a change of wording fails here; a generated CA then
 * shows that a good file is accepted and that the context verifies its peer and requires at least
 * TLS 1.2.
 */
#include "influx/tls_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "support/certs.h"
#include "support/process.h"

namespace quillmar {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

// The store's CA file follows the broker's rules and texts, and names the file.
TEST(InfluxTLSContext, CAFileThatCannotServeIsAnErrorNamingIt) {
  TempDir dir;
  auto certs = testing::makeTestCerts(dir.path());
  ASSERT_TRUE(certs.ok()) << certs.error().message();
  const std::string missing = dir.file("missing.pem");
  const std::string empty = dir.write("empty.pem", "");
  // Has certificate markers but also PEM header lines, so markers alone do not make a file
  // acceptable.
  const std::string headered = dir.write(
      "headered.pem",
      "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\nAAAA\n-----END CERTIFICATE-----\n");
  struct Case {
    std::string path;
    std::string text;
  };
  // The directory can be opened but not read, so it reaches a different error from the missing
  // file. The client key is valid PEM that holds no certificate.
  const Case cases[] = {
      {missing, "reading CA cert: open " + missing + ": no such file or directory"},
      {dir.path(), "reading CA cert: read " + dir.path() + ": is a directory"},
      {empty, empty + ": parsing CA cert failed"},
      {headered, headered + ": parsing CA cert failed"},
      {certs->client.key, certs->client.key + ": parsing CA cert failed"},
  };
  for (const Case& c : cases) {
    Result<InfluxTLSContext> made = newInfluxTLSContext(c.path);
    ASSERT_FALSE(made.ok()) << c.path;
    EXPECT_EQ(made.error().message(), c.text);
  }

  Result<InfluxTLSContext> good = newInfluxTLSContext(certs->ca.cert);
  ASSERT_TRUE(good.ok()) << good.error().message();
  SSL_CTX* native = (*good)->native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(native), SSL_VERIFY_PEER);
}

TEST(InfluxTLSFor, PlainHttpUnlessAskedAndNoCAFileWithoutTLS) {
  Result<InfluxTLSContext> plain = influxTLSFor(false, "");
  ASSERT_TRUE(plain.ok());
  // Without TLS, success carries a null context, so callers must check for both an error and null.
  EXPECT_EQ(*plain, nullptr);

  Result<InfluxTLSContext> system = influxTLSFor(true, "");
  ASSERT_TRUE(system.ok()) << system.error().message();
  EXPECT_NE(*system, nullptr);

  Result<InfluxTLSContext> contradiction = influxTLSFor(false, "/etc/ssl/certs/any.pem");
  ASSERT_FALSE(contradiction.ok());
  EXPECT_THAT(contradiction.error().message(), HasSubstr("influxdb_ca_cert"));
  EXPECT_THAT(contradiction.error().message(), HasSubstr("influxdb_tls"));
}

}  // namespace
}  // namespace quillmar
