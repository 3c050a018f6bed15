#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace quillmar {

// One register block of a meter.
struct Register {
  std::string Name;
  std::string Type;  // only the exact text "input" is polled
  uint16_t Address = 0;
  uint16_t Count = 0;
  // Absent (or null) in the file means "scale by 1"; an explicit 0 still gives 0.
  std::optional<float> Factor;
  std::string Unit;
  // Not a key of the file: a block of the device's model preset. It spans
  // registers the model does not have, whose values are dropped.
  bool Preset = false;

  float factorOrOne() const { return Factor.value_or(1.0f); }
};

// One meter on the bus.
struct DeviceConfig {
  int64_t SlaveAddress = 0;
  std::string Name;
  std::string Segment;
  std::vector<Register> Registers;
  // Optional model name ("SDM630", "SDM120", ... any case): its map names the
  // values; without register entries, its preset is read. Empty: the SDM630 map.
  std::string Meter = {};
};

// The whole configuration file.
struct Config {
  std::string Broker;
  int64_t Port = 0;
  std::string ClientID;
  std::string TopicPrefix;
  int64_t SampleRate = 0;
  std::string CACert;
  std::string ClientCert;
  std::string ClientKey;
  std::string InfluxHost;
  int64_t InfluxPort = 0;
  std::string InfluxToken;
  std::string InfluxOrg;
  std::string InfluxBucket;
  bool InfluxTLS = false;    // https to the store, its certificate verified
  std::string InfluxCACert;  // with TLS: the store's trust anchors; empty: the system's
  // 0: no buffer, a failed write is lost. N > 0: up to N points kept until the store takes them.
  int64_t InfluxBufferPoints = 0;
  // With a buffer: where its points also live, so they survive a restart. Empty: memory only.
  std::string InfluxBufferFile;
  std::vector<DeviceConfig> Devices;
};

// Decodes the bytes of a configuration file by the strict rules: exactly one JSON
// value (an object, or null), keys matched exactly or else without regard to
// case, the last occurrence wins, null counts as absent, numbers checked against
// their field's type and range.
// Keys that match no field are ignored; with `unknownKeys` each is also given
// as a line that says where it was:
//   config: unknown key "adress" in devices[0].registers[3]
// Only the first 20 are named (a long key shortened), then one line gives the
// count of the rest: "config: ... and N more unknown keys".
Result<Config> decodeConfig(std::string_view bytes,
                            std::vector<std::string>* unknownKeys = nullptr);

}  // namespace quillmar
