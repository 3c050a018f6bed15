/*
 * Turns a broker and a store that are already running into a quillmar run whose results can be
 * checked. The configuration text holds their ports and the broker's certificate paths, and must
 * be written to a file before startQuillmar can take its path. Afterwards readingLine matches the
 * process's output and lastStoredValue asks the store, so the names and units given to them must
 * agree with the configuration.
 */
#pragma once

// What the end-to-end tests give quillmar and look for in what it does: three
// meters (house and pump answer, "silent" never does), readings every second.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/mosquitto.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/victoria.h"

namespace quillmar::testing {

// `silentSegment` moves only the third device. Two registers make one value, so house's block of 6
// yields three voltages. Doubled braces are fmt's escape for a literal one.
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

inline Result<std::unique_ptr<Process>> startQuillmar(const std::string& configPath) {
  return Process::start({.argv = {binaryPath("quillmar"), "-c", configPath},
                         .unsetEnv = {"all_proxy", "ALL_PROXY", "HTTP_PROXY", "http_proxy"}});
}

// The reading line of one value, whatever its time stamp and value.
inline std::string readingLine(const std::string& device, const std::string& name,
                               const std::string& unit) {
  // The value takes ten characters: 230.100 matches as three spaces and "23" for the class of
  // five, then "0.100". Names go in unescaped, as part of the regular expression. The closing
  // newline demands a finished line.
  return fmt::format(
      "\\[\\d{{2}}:\\d{{2}}:\\d{{2}}\\] {:<20}  {:<32} [ 0-9.-]{{5}}\\d\\.\\d{{3}} {}\n", device,
      name, unit);
}

inline std::optional<double> lastStoredValue(VictoriaMetrics& store, const std::string& series) {
  // Flushing first lets the export see points written just before. An empty result can mean a
  // failed flush or export as well as a series without points.
  if (!store.forceFlush().ok()) return std::nullopt;
  auto all = store.exportAll();
  if (!all.ok()) return std::nullopt;
  for (const ExportedSeries& s : *all) {
    if (s.name == series && !s.values.empty()) return s.values.back();
  }
  return std::nullopt;
}

}  // namespace quillmar::testing
