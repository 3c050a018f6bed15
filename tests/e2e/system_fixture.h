#pragma once

// What the end-to-end tests share: a real mosquitto with a TLS listener that
// requires client certificates, victoria-metrics as the InfluxDB 2 store, and
// quillmar with three meters (house and pump answer, "silent" never does),
// reading every second. Each test adds its bus gateway.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/mosquitto.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/victoria.h"

namespace quillmar::testing {

inline std::string quillmarConfig(const Mosquitto& broker, const VictoriaMetrics& store,
                                  std::string_view silentSegment) {
  return fmt::format(R"({{
      "broker": "127.0.0.1", "port": {}, "client_id": "quillmar-e2e", "topic_prefix": "gw",
      "sample_rate": 1,
      "ca_cert": "{}", "client_cert": "{}", "client_key": "{}",
      "influxdb_host": "127.0.0.1", "influxdb_port": {}, "influxdb_token": "secret-token",
      "influxdb_org": "home", "influxdb_bucket": "meters",
      "devices": [
        {{ "slave_address": 1, "name": "house", "segment": "bus1", "registers": [
          {{ "name": "L1 Voltage", "type": "input", "address": 0, "count": 6, "unit": "V" }},
          {{ "name": "Total Import Active Energy", "type": "input", "address": 60, "count": 2, "unit": "kWh" }} ] }},
        {{ "slave_address": 2, "name": "pump", "segment": "bus1", "registers": [
          {{ "name": "Total Active Power", "type": "input", "address": 48, "count": 2, "factor": 0.001, "unit": "kW" }} ] }},
        {{ "slave_address": 3, "name": "silent", "segment": "{}", "registers": [
          {{ "name": "V", "type": "input", "address": 0, "count": 2, "unit": "V" }} ] }}
      ]}})",
                     broker.port(), broker.caFile(), broker.clientCertFile(),
                     broker.clientKeyFile(), store.port(), silentSegment);
}

// The reading line of one value, whatever its time stamp and value.
inline std::string readingLine(const std::string& device, const std::string& name,
                               const std::string& unit) {
  return fmt::format(
      "\\[\\d{{2}}:\\d{{2}}:\\d{{2}}\\] {:<20}  {:<32} [ 0-9.-]{{5}}\\d\\.\\d{{3}} {}\n", device,
      name, unit);
}

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto broker = Mosquitto::start();
    ASSERT_TRUE(broker.ok()) << broker.error().message();
    broker_ = std::move(broker).value();
    auto store = VictoriaMetrics::start();
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(store).value();
  }

  // The silent meter hangs on `silentSegment`; the others on bus1.
  void startQuillmar(std::string_view silentSegment) {
    std::string config =
        dir_.write("config.json", quillmarConfig(*broker_, *store_, silentSegment));
    auto service =
        Process::start({.argv = {binaryPath("quillmar"), "-c", config},
                        .unsetEnv = {"all_proxy", "ALL_PROXY", "HTTP_PROXY", "http_proxy"}});
    ASSERT_TRUE(service.ok()) << service.error().message();
    quillmar_ = std::move(service).value();
  }

  std::optional<double> lastStoredValue(const std::string& series) {
    if (!store_->forceFlush().ok()) return std::nullopt;
    auto all = store_->exportAll();
    if (!all.ok()) return std::nullopt;
    for (const ExportedSeries& s : *all) {
      if (s.name == series && !s.values.empty()) return s.values.back();
    }
    return std::nullopt;
  }

  TempDir dir_;
  std::unique_ptr<Mosquitto> broker_;
  std::unique_ptr<VictoriaMetrics> store_;
  std::unique_ptr<Process> quillmar_;
};

}  // namespace quillmar::testing
