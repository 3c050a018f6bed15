// The write buffer against a real store that goes away: its connections
// refused, or the store frozen so that it never answers. Afterwards every
// cycle's point is stored once with its own timestamp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "influx/write_buffer.h"
#include "net/io_thread.h"
#include "support/poller_write.h"
#include "support/process.h"
#include "support/victoria.h"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using testing::ExportedSeries;
using testing::VictoriaMetrics;
using testing::waitUntil;

constexpr int64_t kFirstCycleMs = 1767225600000;

class VictoriaBuffer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store keeps one sample per series and timestamp, as InfluxDB does:
    // a request sent again after its answer was lost stores nothing twice.
    Result<std::unique_ptr<VictoriaMetrics>> started =
        VictoriaMetrics::start({"-dedup.minScrapeInterval=1ms"});
    ASSERT_TRUE(started.ok()) << started.error().message();
    store_ = std::move(started).value();
    InfluxClientOptions options;
    options.io = io_;
    options.http.timeout = 500ms;
    options.getenv = [](const char*) -> const char* { return nullptr; };
    Result<InfluxClient> client = InfluxClient::Create(store_->url(), "any-token", options);
    ASSERT_TRUE(client.ok()) << client.error().message();
    client_.emplace(std::move(client).value());
    WriteBufferSettings settings;
    settings.maxPoints = 1000;
    settings.retry = RetryTimings{.first = 50ms, .longest = 200ms, .longestRetryAfter = 200ms};
    buffer_ = WriteBuffer::Start(settings, client_->Writer("home", "meters"), io_);
  }

  void TearDown() override {
    buffer_.reset();
    if (client_) client_->Close();
  }

  void writeCycles(int from, int to) {
    for (int i = from; i < to; ++i) {
      InfluxPoint point("meter", std::chrono::system_clock::time_point(
                                     std::chrono::milliseconds(kFirstCycleMs + i * 1000)));
      point.SetField("power", static_cast<float>(i));
      ASSERT_TRUE(testing::writeAsThePollerDoes(*buffer_, point).ok());
    }
  }

  bool waitUntilSent(uint64_t points) {
    return waitUntil([&] { return buffer_->counts().sent >= points; });
  }

  std::optional<ExportedSeries> power() {
    if (!store_->forceFlush().ok()) return std::nullopt;
    auto all = store_->exportAll();
    if (!all.ok()) return std::nullopt;
    for (ExportedSeries& series : *all) {
      if (series.name == "meter_power") return series;
    }
    return std::nullopt;
  }

  IoThreadPtr io_ = std::make_shared<IoThread>();
  std::unique_ptr<VictoriaMetrics> store_;
  std::optional<InfluxClient> client_;
  std::shared_ptr<WriteBuffer> buffer_;
};

TEST_F(VictoriaBuffer, OutagesOfRefusedConnectionsAndOfAStoreThatNeverAnswersLoseNothing) {
  writeCycles(0, 3);
  ASSERT_TRUE(waitUntilSent(3));

  // Refused connections: the store is down.
  store_->stop();
  writeCycles(3, 8);
  ASSERT_TRUE(waitUntil([&] { return buffer_->counts().requests >= 6; }));
  ASSERT_TRUE(store_->restart().ok());
  ASSERT_TRUE(waitUntilSent(8));

  // A store that takes the connection and never answers.
  ASSERT_TRUE(store_->process().freeze());
  writeCycles(8, 14);
  const uint64_t before = buffer_->counts().requests;
  ASSERT_TRUE(waitUntil([&] { return buffer_->counts().requests >= before + 2; }))
      << "requests " << buffer_->counts().requests << " (" << before << " before), points sent "
      << buffer_->counts().sent;
  store_->process().signal(SIGCONT);
  ASSERT_TRUE(waitUntilSent(14));

  writeCycles(14, 16);
  ASSERT_TRUE(waitUntilSent(16));

  std::vector<double> values;
  std::vector<int64_t> timestamps;
  for (int i = 0; i < 16; ++i) {
    values.push_back(i);
    timestamps.push_back(kFirstCycleMs + i * 1000);
  }
  std::optional<ExportedSeries> stored;
  ASSERT_TRUE(waitUntil([&] { return (stored = power()) && stored->values.size() >= 16; }))
      << (stored ? ::testing::PrintToString(stored->values) : "none");
  EXPECT_EQ(stored->values, values);
  EXPECT_EQ(stored->timestampsMs, timestamps);
  EXPECT_EQ(buffer_->counts().buffered, 0u);
}

}  // namespace
}  // namespace quillmar
