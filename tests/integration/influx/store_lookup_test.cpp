#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "influx/writer.h"
#include "net/io_thread.h"
#include "support/blocked_lookup.h"
#include "support/poller_write.h"
#include "support/process.h"
#include "support/victoria.h"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using testing::blockedHost;
using testing::blockedLookups;
using testing::releaseBlockedLookups;
using testing::VictoriaMetrics;
using testing::waitUntil;

// The store's name stops answering (a nameserver that drops packets) while
// the poller, without a write buffer, goes on writing once a cycle: every
// write fails at its time limit and walks away from its lookup, which keeps
// nothing of the write and holds back no other lookup on the same network
// thread.
TEST(StoreLookup, AHangingLookupHoldsBackNoLaterWriteAndKeepsNothingOfItsOwn) {
  Result<std::unique_ptr<VictoriaMetrics>> store = VictoriaMetrics::start();
  ASSERT_TRUE(store.ok()) << store.error().message();
  auto io = std::make_shared<IoThread>();
  // Every post holds the client's TLS settings (even over plain HTTP):
  // their count tells whether a post, its request body with it, is still alive.
  auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  const auto clientFor = [&](const std::string& host, std::chrono::milliseconds timeout) {
    InfluxClientOptions options;
    options.io = io;
    options.tls = tls;
    options.http.timeout = timeout;
    options.getenv = [](const char*) -> const char* { return nullptr; };
    return InfluxClient::Create(fmt::format("http://{}:{}", host, (*store)->port()), "token",
                                options);
  };
  Result<InfluxClient> hanging = clientFor(blockedHost, 300ms);
  ASSERT_TRUE(hanging.ok()) << hanging.error().message();
  // Ended only by its cancellation, as at shutdown.
  Result<InfluxClient> patient = clientFor(blockedHost, 120s);
  ASSERT_TRUE(patient.ok()) << patient.error().message();
  // "localhost" is looked up too (from /etc/hosts, at once), unlike an address.
  Result<InfluxClient> answering = clientFor("localhost", 10s);
  ASSERT_TRUE(answering.ok()) << answering.error().message();
  const long settingsHeldByClients = tls.use_count();
  std::shared_ptr<InfluxWriter> hangingWriter = hanging->Writer("home", "meters");
  InfluxPoint point("Meter", std::chrono::system_clock::now());
  point.SetField("Power", 1.0f);

  constexpr int kCycles = 3;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    Status written = testing::writeAsThePollerDoes(*hangingWriter, point);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message(),
              fmt::format("Post \"{}\": timed out after 300 ms", hangingWriter->writeURL()));
  }
  // Each lookup hangs on a thread of its own rather than queued behind the last.
  EXPECT_TRUE(waitUntil([] { return blockedLookups() == kCycles; }));
  EXPECT_TRUE(waitUntil([&] { return tls.use_count() == settingsHeldByClients; }));

  Status stored = testing::writeAsThePollerDoes(*answering->Writer("home", "meters"), point);
  EXPECT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(blockedLookups(), kCycles);

  std::stop_source shutdown;
  std::optional<Status> cancelled;
  std::thread writing([&] {
    cancelled = testing::writeAsThePollerDoes(*patient->Writer("home", "meters"), point,
                                              shutdown.get_token());
  });
  EXPECT_TRUE(waitUntil([] { return blockedLookups() == kCycles + 1; }));
  shutdown.request_stop();
  writing.join();
  ASSERT_FALSE(cancelled->ok());
  EXPECT_THAT(cancelled->error().message(), ::testing::EndsWith("\": context canceled"));
  EXPECT_TRUE(waitUntil([&] { return tls.use_count() == settingsHeldByClients; }));

  // The name answers again, with a failure: it reads as the store's errors
  // always have.
  releaseBlockedLookups();
  EXPECT_TRUE(waitUntil([] { return blockedLookups() == 0; }));
  Status refused = testing::writeAsThePollerDoes(*hangingWriter, point);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            fmt::format("Post \"{}\": dial tcp: lookup {}: host not found (non-authoritative), try "
                        "again later",
                        hangingWriter->writeURL(), blockedHost));
  hanging->Close();
  patient->Close();
  answering->Close();
}

}  // namespace
}  // namespace quillmar
