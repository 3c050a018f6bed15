#pragma once

// What the end-to-end tests share: a real mosquitto with a TLS listener that
// requires client certificates, victoria-metrics as the InfluxDB 2 store, and
// quillmar with three meters (house and pump answer, "silent" never does),
// reading every second. Each test adds its bus gateway.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/mosquitto.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/victoria.h"

namespace quillmar::testing {

// `devices` is the JSON list as it stands; `extraKeys` go into the top-level
// object as they are ("\"key\": 1,").
inline std::string quillmarConfigOf(const Mosquitto& broker, const VictoriaMetrics& store,
                                    std::string_view devices, std::string_view extraKeys = {}) {
  return fmt::format(R"({{ {}
      "broker": "127.0.0.1", "port": {}, "client_id": "quillmar-e2e", "topic_prefix": "gw",
      "sample_rate": 1,
      "ca_cert": "{}", "client_cert": "{}", "client_key": "{}",
      "influxdb_host": "127.0.0.1", "influxdb_port": {}, "influxdb_token": "secret-token",
      "influxdb_org": "home", "influxdb_bucket": "meters",
      "devices": {} }})",
                     extraKeys, broker.port(), broker.caFile(), broker.clientCertFile(),
                     broker.clientKeyFile(), store.port(), devices);
}

inline std::string quillmarConfig(const Mosquitto& broker, const VictoriaMetrics& store,
                                  std::string_view silentSegment, std::string_view extraKeys = {}) {
  return quillmarConfigOf(broker, store,
                          fmt::format(R"([
        {{ "slave_address": 1, "name": "house", "segment": "bus1", "registers": [
          {{ "name": "L1 Voltage", "type": "input", "address": 0, "count": 6, "unit": "V" }},
          {{ "name": "Total Import Active Energy", "type": "input", "address": 72, "count": 2, "unit": "kWh" }} ] }},
        {{ "slave_address": 2, "name": "pump", "segment": "bus1", "registers": [
          {{ "name": "Total Active Power", "type": "input", "address": 52, "count": 2, "factor": 0.001, "unit": "kW" }} ] }},
        {{ "slave_address": 3, "name": "silent", "segment": "{}", "registers": [
          {{ "name": "V", "type": "input", "address": 0, "count": 2, "unit": "V" }} ] }}
      ])",
                                      silentSegment),
                          extraKeys);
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
  void startQuillmar(std::string_view silentSegment, std::string_view extraKeys = {}) {
    startQuillmarWith(quillmarConfig(*broker_, *store_, silentSegment, extraKeys));
  }

  void startQuillmarWith(const std::string& configText) {
    std::string config = dir_.write("config.json", configText);
    auto service =
        Process::start({.argv = {binaryPath("quillmar"), "-c", config},
                        .unsetEnv = {"all_proxy", "ALL_PROXY", "HTTP_PROXY", "http_proxy"}});
    ASSERT_TRUE(service.ok()) << service.error().message();
    quillmar_ = std::move(service).value();
  }

  // `signal` in the middle of an outage (the store frozen, a point waiting): a
  // memory-only buffer says what it loses, after "disconnected", and the
  // service ends in order.
  void expectStopInOrderSayingWhatAMemoryBufferLoses(int signal) {
    startQuillmar("bus2", R"("influxdb_buffer_points": 1000,)");
    ASSERT_TRUE(quillmar_->waitForOutput(readingLine("pump", "Total Active Power", "kW")))
        << quillmar_->readStderr();
    ASSERT_TRUE(store_->process().freeze());
    const auto sizes = quillmar_->outputSizes();
    ASSERT_TRUE(quillmar_->waitForOutput(readingLine("pump", "Total Active Power", "kW"),
                                         std::chrono::seconds(30), sizes));

    quillmar_->signal(signal);
    auto status = quillmar_->waitForExit();
    store_->process().signal(SIGCONT);

    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (ExitStatus{.exited = true, .code = 0}));
    EXPECT_TRUE(quillmar_->waitForOutput(
        "disconnected\n.* write buffer: [1-9][0-9]* points could not be sent and are lost\n$"))
        << quillmar_->readStderr();
  }

  // The reading lines of both answering meters (configured names and units, and
  // the built-in map for the block's other values), the silent meter's timeout,
  // and their points in the store, scaled and named as configured.
  void expectReadingsAndPoints(Process& gateway) {
    for (const auto& [device, name, unit] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"house", "L1 Voltage", "V"},
             {"house", "L2 Voltage", "V"},
             {"house", "L3 Voltage", "V"},
             {"house", "Total Import Active Energy", "kWh"},
             {"pump", "Total Active Power", "kW"}}) {
      EXPECT_TRUE(quillmar_->waitForOutput(readingLine(device, name, unit)))
          << name << "\n"
          << quillmar_->readStdout() << quillmar_->readStderr() << gateway.readStderr();
    }
    EXPECT_TRUE(quillmar_->waitForOutput("timeout waiting for response: silent/V"));

    std::optional<double> voltage;
    ASSERT_TRUE(waitUntil([&] {
      return (voltage = lastStoredValue("house_L1 Voltage")).has_value();
    })) << quillmar_->readStderr();
    EXPECT_GT(*voltage, 200.0);
    EXPECT_LT(*voltage, 260.0);
    std::optional<double> powerKW;
    ASSERT_TRUE(waitUntil(
        [&] { return (powerKW = lastStoredValue("pump_Total Active Power")).has_value(); }));
    EXPECT_GE(*powerKW, 0.0);
    EXPECT_LT(*powerKW, 50.0) << "scaled to kW by the factor";
    EXPECT_TRUE(lastStoredValue("house_L2 Voltage").has_value());

    auto all = store_->exportAll();
    ASSERT_TRUE(all.ok());
    for (const ExportedSeries& s : *all) EXPECT_FALSE(s.name.starts_with("silent")) << s.name;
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
