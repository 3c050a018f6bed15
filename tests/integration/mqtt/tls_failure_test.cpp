// What a failed TLS connection to the broker says, against a real mosquitto
// (and a port where something else answers): which side refused what, and
// what the client tells while it keeps reconnecting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "mqtt/client.h"
#include "support/certs.h"
#include "support/client_settings.h"
#include "support/mosquitto.h"
#include "support/plain_listener.h"
#include "support/process.h"

namespace quillmar::mqtt {
namespace {

using namespace std::chrono_literals;
using testing::clientSettings;
using ::testing::HasSubstr;
using testing::Mosquitto;
using testing::MosquittoOptions;
using testing::PlainListener;
using ::testing::StartsWith;
using testing::waitUntil;

Settings quickSettings(const Mosquitto& broker) {
  Settings s = clientSettings(broker, "tls-failure");
  s.timings.connectTimeout = 10s;
  s.timings.dialTimeout = 10s;
  s.timings.reconnectStep = 100ms;
  s.timings.lossAllowance = 100ms;
  s.timings.maxReconnectInterval = 400ms;
  return s;
}

std::string firstConnectError(Settings settings) {
  Client client(std::move(settings));
  auto connected = client.connect();
  if (!connected->waitFor(30s)) return "no outcome within 30 s";
  return connected->error() ? connected->error()->message() : "connected";
}

TEST(TLSFailure, NamesTheSideThatRefusedAndTheFileInvolved) {
  testing::TempDir dir;
  testing::CertMaker maker(dir.path());
  auto stranger = maker.makeCA("stranger");
  ASSERT_TRUE(stranger.ok()) << stranger.error().message();

  {
    SCOPED_TRACE("the broker trusts another CA than the one of our certificate");
    MosquittoOptions options;
    options.clientCAFile = stranger->cert;
    auto broker = Mosquitto::start(options);
    ASSERT_TRUE(broker.ok()) << broker.error().message();
    // With TLS 1.3 the broker's alert can be lost to the reset that our
    // CONNECT, sent after the handshake, meets: then it is a likely cause.
    const std::string text = firstConnectError(quickSettings(**broker));
    EXPECT_THAT(text, StartsWith("network Error : tls: the broker "));
    EXPECT_THAT(text, HasSubstr(" refuse"));
    EXPECT_THAT(text, HasSubstr(" our client certificate " + (*broker)->clientCertFile() + " ("));
  }

  auto broker = Mosquitto::start();
  ASSERT_TRUE(broker.ok()) << broker.error().message();
  {
    SCOPED_TRACE("our CA file did not issue the broker's certificate");
    TLSFiles files = (*broker)->tlsFiles();
    files.caCert = stranger->cert;
    auto tls = newTLSConfig(files);
    ASSERT_TRUE(tls.ok()) << tls.error().message();
    Settings s = quickSettings(**broker);
    s.tls = *tls;
    EXPECT_THAT(firstConnectError(std::move(s)),
                StartsWith("network Error : tls: the CA file " + stranger->cert +
                           " does not trust the broker's certificate ("));
  }
  {
    SCOPED_TRACE("the board's clock is before the certificates' start");
    Settings s = quickSettings(**broker);
    X509_VERIFY_PARAM_set_time(SSL_CTX_get0_param(s.tls.context->native_handle()), 86'400);
    EXPECT_EQ(firstConnectError(std::move(s)),
              "network Error : tls: the broker's certificate is not yet valid (is the board's "
              "clock right?)");
  }
  {
    SCOPED_TRACE("the broker's port is answered by something that is not TLS");
    auto web = PlainListener::start();
    ASSERT_TRUE(web.ok()) << web.error().message();
    Settings s = quickSettings(**broker);
    s.brokerURL = "ssl://127.0.0.1:" + std::to_string((*web)->port());
    EXPECT_THAT(firstConnectError(std::move(s)),
                StartsWith("network Error : tls: the broker's port does not answer in TLS ("));
  }
}

// What the client tells of one outage, as the service's callbacks see it.
struct OutageReport {
  std::mutex mu;
  std::vector<std::string> reasons;
  std::vector<std::chrono::steady_clock::duration> aways;

  std::vector<std::string> reasonsSoFar() {
    std::lock_guard lock(mu);
    return reasons;
  }
  size_t backCount() {
    std::lock_guard lock(mu);
    return aways.size();
  }
};

TEST(TLSFailure, AReconnectionTellsEachNewReasonOnceAndHowLongTheConnectionWasAway) {
  auto broker = Mosquitto::start();
  ASSERT_TRUE(broker.ok()) << broker.error().message();
  OutageReport report;
  Settings s = quickSettings(**broker);
  s.onReconnectFailed = [&](Client&, const Error& reason) {
    std::lock_guard lock(report.mu);
    report.reasons.push_back(reason.message());
  };
  s.onReconnected = [&](Client&, std::chrono::steady_clock::duration away) {
    std::lock_guard lock(report.mu);
    report.aways.push_back(away);
  };
  Client client(std::move(s));
  auto connected = client.connect();
  ASSERT_TRUE(connected->waitFor(30s));
  ASSERT_FALSE(connected->error()) << connected->error()->message();

  const auto lostAround = std::chrono::steady_clock::now();
  (*broker)->stop();
  auto web = PlainListener::start((*broker)->port());
  ASSERT_TRUE(web.ok()) << web.error().message();
  // Several failed attempts, all for the same reason.
  ASSERT_TRUE(waitUntil([&] { return (*web)->accepted() >= 4; }));
  (*web)->stop();
  ASSERT_TRUE(waitUntil([&] { return report.reasonsSoFar().back().starts_with("dial tcp "); }));
  ASSERT_TRUE((*broker)->restart().ok());
  ASSERT_TRUE(waitUntil([&] { return report.backCount() == 1; }));
  const auto backBy = std::chrono::steady_clock::now();

  std::vector<std::string> reasons = report.reasonsSoFar();
  // The first attempt may come before the listener was there: refused.
  if (reasons.front().starts_with("dial tcp ")) reasons.erase(reasons.begin());
  ASSERT_EQ(reasons.size(), 2u) << ::testing::PrintToString(report.reasonsSoFar());
  EXPECT_THAT(reasons[0], StartsWith("tls: the broker's port does not answer in TLS ("));
  EXPECT_THAT(reasons[1], StartsWith("dial tcp 127.0.0.1:" + std::to_string((*broker)->port())));
  EXPECT_THAT(reasons[1], HasSubstr("refused"));
  std::lock_guard lock(report.mu);
  EXPECT_GT(report.aways.front(), 0s);
  EXPECT_LE(report.aways.front(), backBy - lostAround);
}

}  // namespace
}  // namespace quillmar::mqtt
