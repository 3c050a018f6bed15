#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <stop_token>
#include <string>

#include "influx/writer.h"
#include "support/poller_write.h"
#include "support/victoria.h"

namespace quillmar {
namespace {

using testing::ExportedSeries;
using testing::VictoriaMetrics;
using testing::writeAsThePollerDoes;

constexpr int64_t kNewYear2026Ms = 1767225600000;

std::chrono::system_clock::time_point atMs(int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

class VictoriaWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<VictoriaMetrics>> started = VictoriaMetrics::start();
    ASSERT_TRUE(started.ok()) << started.error().message();
    store_ = std::move(started).value();
    InfluxClientOptions options;
    options.getenv = [](const char*) -> const char* { return nullptr; };
    Result<InfluxClient> client = InfluxClient::Create(store_->url(), "any-token", options);
    ASSERT_TRUE(client.ok()) << client.error().message();
    client_.emplace(std::move(client).value());
    writer_ = client_->Writer("home", "meters");
  }

  void TearDown() override {
    if (client_) client_->Close();
  }

  // Series by name, after everything written so far is flushed.
  std::map<std::string, ExportedSeries> stored() {
    EXPECT_TRUE(store_->forceFlush().ok());
    Result<std::vector<ExportedSeries>> all = store_->exportAll();
    EXPECT_TRUE(all.ok()) << all.error().message();
    std::map<std::string, ExportedSeries> byName;
    if (all) {
      for (ExportedSeries& series : *all) byName.emplace(series.name, std::move(series));
    }
    return byName;
  }

  std::unique_ptr<VictoriaMetrics> store_;
  std::optional<InfluxClient> client_;
  std::shared_ptr<InfluxWriter> writer_;
};

TEST_F(VictoriaWrite, StoresEveryFieldOfAPointExactly) {
  InfluxPoint point("Main Meter", atMs(kNewYear2026Ms));
  point.SetField("L1 Voltage", 230.1f);
  point.SetField("L1 Current", 5.2f);
  point.SetField("Total kWh", 1e21f);
  point.SetField("Tiny", 1e-7f);
  ASSERT_TRUE(writeAsThePollerDoes(*writer_, point).ok());

  InfluxPoint escaped("Bus,2=A", atMs(kNewYear2026Ms + 1000));
  escaped.SetField("Import=Export, net", -0.5f);
  ASSERT_TRUE(writeAsThePollerDoes(*writer_, escaped).ok());

  const auto series = stored();
  const std::map<std::string, double> expected = {
      {"Main Meter_L1 Voltage", static_cast<double>(230.1f)},
      {"Main Meter_L1 Current", static_cast<double>(5.2f)},
      {"Main Meter_Total kWh", static_cast<double>(1e21f)},
      {"Main Meter_Tiny", static_cast<double>(1e-7f)},
      {"Bus,2=A_Import=Export, net", -0.5},
  };
  ASSERT_EQ(series.size(), expected.size());
  for (const auto& [name, value] : expected) {
    ASSERT_TRUE(series.contains(name)) << name;
    const ExportedSeries& found = series.at(name);
    ASSERT_EQ(found.values.size(), 1u) << name;
    // The store keeps about 12 significant digits: close enough to tell the
    // widened float 230.10000610351562 from the double 230.1.
    EXPECT_NEAR(found.values[0], value, std::abs(value) * 1e-11) << name;
    EXPECT_EQ(found.timestampsMs[0],
              name.starts_with("Bus") ? kNewYear2026Ms + 1000 : kNewYear2026Ms);
  }
}

TEST_F(VictoriaWrite, AReadingLineProtocolCannotCarryIsLeftOutAndTheRestIsStored) {
  InfluxPoint bad("Meter", atMs(kNewYear2026Ms));
  bad.SetField("Good", 1.0f);
  bad.SetField("Broken", std::nanf(""));
  ASSERT_TRUE(writeAsThePollerDoes(*writer_, bad).ok());

  InfluxPoint next("Meter", atMs(kNewYear2026Ms + 5000));
  next.SetField("Good", 2.0f);
  ASSERT_TRUE(writeAsThePollerDoes(*writer_, next).ok());

  const auto series = stored();
  ASSERT_EQ(series.size(), 1u);
  ASSERT_TRUE(series.contains("Meter_Good"));
  EXPECT_EQ(series.at("Meter_Good").values, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(series.at("Meter_Good").timestampsMs,
            (std::vector<int64_t>{kNewYear2026Ms, kNewYear2026Ms + 5000}));
}

TEST_F(VictoriaWrite, WritesOfManyCyclesBuildOneSeriesPerField) {
  for (int cycle = 0; cycle < 5; ++cycle) {
    InfluxPoint point("Meter", atMs(kNewYear2026Ms + cycle * 10'000));
    point.SetField("Power", 100.0f + static_cast<float>(cycle));
    ASSERT_TRUE(writeAsThePollerDoes(*writer_, point).ok()) << cycle;
  }

  const auto series = stored();
  ASSERT_TRUE(series.contains("Meter_Power"));
  EXPECT_EQ(series.at("Meter_Power").values, (std::vector<double>{100, 101, 102, 103, 104}));
}

TEST(VictoriaAuth, RefusedTokenGivesTheStatusText) {
  Result<std::unique_ptr<VictoriaMetrics>> store =
      VictoriaMetrics::start({"-httpAuth.username=user", "-httpAuth.password=secret"});
  ASSERT_TRUE(store.ok()) << store.error().message();
  InfluxClientOptions options;
  options.getenv = [](const char*) -> const char* { return nullptr; };
  Result<InfluxClient> client = InfluxClient::Create((*store)->url(), "wrong-token", options);
  ASSERT_TRUE(client.ok()) << client.error().message();
  InfluxPoint point("Meter", atMs(kNewYear2026Ms));
  point.SetField("Power", 1.0f);

  Status written = writeAsThePollerDoes(*client->Writer("o", "b"), point);

  ASSERT_FALSE(written.ok());
  EXPECT_THAT(written.error().message(), ::testing::StartsWith("401 Unauthorized: "));
  EXPECT_THAT(written.error().message(), ::testing::Not(::testing::HasSubstr("wrong-token")));
}

}  // namespace
}  // namespace quillmar
