// Writes to a real victoria-metrics that serves https only, with certificates
// from the test PKI: which certificates the writer accepts, what it says when
// it refuses one, and the CONNECT tunnel through a proxy.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "influx/tls_settings.h"
#include "influx/writer.h"
#include "support/certs.h"
#include "support/connect_proxy.h"
#include "support/poller_write.h"
#include "support/victoria.h"

namespace quillmar {
namespace {

using testing::CertFiles;
using testing::CertMaker;
using testing::ConnectProxy;
using ::testing::HasSubstr;
using testing::LeafRequest;
using testing::TempDir;
using testing::VictoriaMetrics;
using testing::writeAsThePollerDoes;

constexpr int64_t kNewYear2026Ms = 1767225600000;

InfluxPoint pointAt(int64_t ms, float power) {
  InfluxPoint point("Meter", std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
  point.SetField("Power", power);
  return point;
}

// The test PKI, made once: a CA and the store's certificates it issued (a good
// one, one for another name, one that has expired), and an unrelated CA.
struct Pki {
  TempDir dir;
  CertFiles ca;
  CertFiles otherCA;
  CertFiles server;            // localhost, store.test, 127.0.0.1
  CertFiles otherName;         // elsewhere.example only
  CertFiles expired;           // the good names, expired yesterday
  CertFiles selfSigned;        // localhost and 127.0.0.1, its own issuer, as the README makes one
  CertFiles intermediate;      // a CA that `ca` issued
  CertFiles chained;           // the good names, issued by `intermediate`, sent with it
  std::string trustDirWithCA;  // a system-style trust store that holds `ca`
};

Pki* makePki() {
  auto* pki = new Pki();
  CertMaker maker(pki->dir.path());
  auto must = [](Result<CertFiles> made) {
    EXPECT_TRUE(made.ok()) << made.error().message();
    return made.ok() ? *made : CertFiles{};
  };
  pki->ca = must(maker.makeCA("ca"));
  pki->otherCA = must(maker.makeCA("other-ca"));
  LeafRequest good;
  good.commonName = "quillmar test store";
  good.dnsNames = {"localhost", "store.test"};
  good.ipAddresses = {"127.0.0.1"};
  pki->server = must(maker.makeLeaf("server", pki->ca, good));
  LeafRequest elsewhere = good;
  elsewhere.dnsNames = {"elsewhere.example"};
  elsewhere.ipAddresses = {};
  pki->otherName = must(maker.makeLeaf("other-name", pki->ca, elsewhere));
  LeafRequest old = good;
  old.days = -1;
  pki->expired = must(maker.makeLeaf("expired", pki->ca, old));
  pki->intermediate = must(maker.makeIntermediateCA("intermediate", pki->ca));
  LeafRequest chained = good;
  chained.withIssuer = true;
  pki->chained = must(maker.makeLeaf("chained", pki->intermediate, chained));

  pki->selfSigned = {pki->dir.file("self.pem"), pki->dir.file("self-key.pem")};
  Result<std::string> self =
      testing::runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:P-256", "-nodes", "-days", "1825", "-subj",
                           "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                           "-keyout", pki->selfSigned.key, "-out", pki->selfSigned.cert});
  EXPECT_TRUE(self.ok()) << self.error().message();

  // Like /etc/ssl/certs: the CA under the hash of its subject.
  pki->trustDirWithCA = pki->dir.file("trust");
  Result<std::string> made = testing::runCommand({"mkdir", "-p", pki->trustDirWithCA});
  if (made) made = testing::runCommand({"cp", pki->ca.cert, pki->trustDirWithCA + "/ca.pem"});
  if (made) made = testing::runCommand({"openssl", "rehash", pki->trustDirWithCA});
  EXPECT_TRUE(made.ok()) << made.error().message();
  return pki;
}

class VictoriaTLS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = makePki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void startStore(const CertFiles& certificate) {
    Result<std::unique_ptr<VictoriaMetrics>> started = VictoriaMetrics::startTLS(certificate);
    ASSERT_TRUE(started.ok()) << started.error().message();
    store_ = std::move(started).value();
  }

  // A client of the store at `host`, trusting `caFile` (or the trust dir when
  // it is empty), with the proxy variables `env` gives.
  InfluxClient client(const std::string& host, const std::string& caFile,
                      const std::string& trustDir = kSystemTrustDir, EnvLookup env = {}) {
    Result<InfluxTLSContext> tls = newInfluxTLSContext(caFile, trustDir);
    EXPECT_TRUE(tls.ok()) << tls.error().message();
    InfluxClientOptions options;
    options.tls = tls.ok() ? *tls : nullptr;
    options.getenv = env ? env : [](const char*) -> const char* { return nullptr; };
    Result<InfluxClient> made =
        InfluxClient::Create(influxURL(host, store_->port(), true), "tls-token", options);
    EXPECT_TRUE(made.ok()) << made.error().message();
    return std::move(made).value();
  }

  // The values of the one series written, after everything so far is flushed.
  std::vector<double> stored() {
    EXPECT_TRUE(store_->forceFlush().ok());
    Result<std::vector<testing::ExportedSeries>> all = store_->exportAll();
    EXPECT_TRUE(all.ok()) << all.error().message();
    if (!all || all->empty()) return {};
    EXPECT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front().name, "Meter_Power");
    return all->front().values;
  }

  static Pki* pki_;
  std::unique_ptr<VictoriaMetrics> store_;
};

Pki* VictoriaTLS::pki_ = nullptr;

struct TrustCase {
  const char* label;
  CertFiles Pki::*serverCert;
  std::string caFile;    // "" : the system-style trust dir below
  std::string trustDir;  // "" : Debian's own
  const char* host;
  std::optional<std::string> refusal;  // nullopt: the point arrives
};

void PrintTo(const TrustCase& c, std::ostream* out) { *out << c.label; }

class VictoriaTLSTrust : public VictoriaTLS, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(VictoriaTLSTrust, StoresThePointOnlyWhenTheCertificateVerifies) {
  const TrustCase& c = GetParam();
  startStore(pki_->*c.serverCert);
  const std::string caFile = c.caFile == "ca"             ? pki_->ca.cert
                             : c.caFile == "other-ca"     ? pki_->otherCA.cert
                             : c.caFile == "self"         ? pki_->selfSigned.cert
                             : c.caFile == "intermediate" ? pki_->intermediate.cert
                                                          : "";
  const std::string trustDir = c.trustDir == "with-ca" ? pki_->trustDirWithCA : kSystemTrustDir;
  InfluxClient influx = client(c.host, caFile, trustDir);
  auto writer = influx.Writer("home", "meters");

  Status written = writeAsThePollerDoes(*writer, pointAt(kNewYear2026Ms, 42.0f));

  if (!c.refusal) {
    ASSERT_TRUE(written.ok()) << written.error().message();
    EXPECT_EQ(stored(), std::vector<double>{42.0});
    return;
  }
  ASSERT_FALSE(written.ok());
  EXPECT_THAT(written.error().message(),
              ::testing::StartsWith("Post \"" + writer->writeURL() + "\": tls: "));
  EXPECT_THAT(written.error().message(), HasSubstr(*c.refusal));
  // A refusal by the trust anchors names where they came from.
  if (c.refusal->starts_with("does not trust")) {
    EXPECT_THAT(written.error().message(),
                HasSubstr(caFile.empty() ? "tls: the system's trust store does not trust"
                                         : "tls: the CA file " + caFile + " does not trust"));
  }
  EXPECT_THAT(written.error().message(), ::testing::Not(HasSubstr("tls-token")));
  EXPECT_EQ(stored(), std::vector<double>{});
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, VictoriaTLSTrust,
    ::testing::Values(
        TrustCase{"RightCAByName", &Pki::server, "ca", "", "localhost", std::nullopt},
        TrustCase{"RightCAByAddress", &Pki::server, "ca", "", "127.0.0.1", std::nullopt},
        TrustCase{"SystemStoreThatHoldsTheCA", &Pki::server, "", "with-ca", "localhost",
                  std::nullopt},
        TrustCase{"SelfSignedAsItsOwnCAFile", &Pki::selfSigned, "self", "", "localhost",
                  std::nullopt},
        TrustCase{"SelfSignedWithoutItsFile", &Pki::selfSigned, "ca", "", "localhost",
                  "does not trust the InfluxDB server's certificate"},
        TrustCase{"AnotherCA", &Pki::server, "other-ca", "", "localhost",
                  "does not trust the InfluxDB server's certificate"},
        // Every certificate of the CA file is a trust anchor, a root or not.
        TrustCase{"IntermediateAsTheCAFile", &Pki::chained, "intermediate", "", "localhost",
                  std::nullopt},
        TrustCase{"RootOfTheChainAsTheCAFile", &Pki::chained, "ca", "", "localhost", std::nullopt},
        TrustCase{"AnotherCAForTheChain", &Pki::chained, "other-ca", "", "localhost",
                  "does not trust the InfluxDB server's certificate"},
        // The CA file is the only trust anchor: a CA the system store would
        // hold is not consulted, and Debian's store does not know the test CA.
        TrustCase{"DebianStoreWithoutTheCA", &Pki::server, "", "", "localhost",
                  "does not trust the InfluxDB server's certificate"},
        TrustCase{"AnotherName", &Pki::otherName, "ca", "", "localhost",
                  "certificate is not valid for"},
        TrustCase{"AnotherAddress", &Pki::otherName, "ca", "", "127.0.0.1",
                  "certificate is not valid for"},
        TrustCase{"Expired", &Pki::expired, "ca", "", "localhost", "certificate has expired"}),
    [](const auto& info) { return std::string(info.param.label); });

// Through a proxy the TLS session runs inside a CONNECT tunnel, end to end:
// the name checked is the store's, the proxy's credentials go to the proxy
// only. A kept-alive session carries the next write; one the proxy dropped is
// noticed before anything is sent, and the write goes out on a new tunnel.
TEST_F(VictoriaTLS, ProxyTunnelCarriesTheWritesAndADroppedSessionIsReplacedBeforeSending) {
  startStore(pki_->server);
  Result<std::unique_ptr<ConnectProxy>> started = ConnectProxy::start(
      {.requiredAuthorization = "Basic dXNlcjpzM2NyM3Q=", .relayPort = store_->port()});
  ASSERT_TRUE(started.ok()) << started.error().message();
  ConnectProxy& proxy = **started;
  const std::string proxyURL = fmt::format("http://user:s3cr3t@127.0.0.1:{}", proxy.port());
  // store.test resolves nowhere: only the proxy's relay can reach it.
  InfluxClient influx = client(
      "store.test", pki_->ca.cert, kSystemTrustDir, [&proxyURL](const char* name) -> const char* {
        return std::string_view(name) == "HTTPS_PROXY" ? proxyURL.c_str() : nullptr;
      });
  auto writer = influx.Writer("home", "meters");

  ASSERT_TRUE(writeAsThePollerDoes(*writer, pointAt(kNewYear2026Ms, 1.0f)).ok());
  Status second = writeAsThePollerDoes(*writer, pointAt(kNewYear2026Ms + 1000, 2.0f));
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(proxy.tunnels(), 1u);

  proxy.dropTunnels();
  Status third = writeAsThePollerDoes(*writer, pointAt(kNewYear2026Ms + 2000, 3.0f));

  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_EQ(proxy.tunnels(), 2u);
  const std::string connectLine = fmt::format("CONNECT store.test:{} HTTP/1.1", store_->port());
  ASSERT_EQ(proxy.requests().size(), 2u);
  for (const auto& request : proxy.requests()) {
    EXPECT_EQ(request.requestLine, connectLine);
    EXPECT_EQ(request.host, fmt::format("store.test:{}", store_->port()));
  }
  EXPECT_EQ(stored(), (std::vector<double>{1, 2, 3}));
}

TEST_F(VictoriaTLS, ProxyThatRefusesTheTunnelFailsTheWriteWithItsStatus) {
  startStore(pki_->server);
  Result<std::unique_ptr<ConnectProxy>> started = ConnectProxy::start(
      {.requiredAuthorization = "Basic c29tZW9uZTplbHNl", .relayPort = store_->port()});
  ASSERT_TRUE(started.ok()) << started.error().message();
  const std::string proxyURL = fmt::format("http://user:wrong@127.0.0.1:{}", (*started)->port());
  InfluxClient influx = client(
      "store.test", pki_->ca.cert, kSystemTrustDir, [&proxyURL](const char* name) -> const char* {
        return std::string_view(name) == "https_proxy" ? proxyURL.c_str() : nullptr;
      });

  Status written =
      writeAsThePollerDoes(*influx.Writer("home", "meters"), pointAt(kNewYear2026Ms, 1.0f));

  ASSERT_FALSE(written.ok());
  EXPECT_THAT(written.error().message(),
              HasSubstr("proxy: CONNECT answered 407 Proxy Authentication Required"));
  EXPECT_THAT(written.error().message(), ::testing::Not(HasSubstr("wrong")));
  EXPECT_EQ((*started)->tunnels(), 0u);
}

}  // namespace
}  // namespace quillmar
