#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "modbus/value_format.h"

namespace quillmar {

// One register block of a meter.
struct Register {
  std::string Name;
  // "input" is read with function 0x04, "holding" with 0x03; any other text is not read.
  std::string Type;
  uint16_t Address = 0;
  uint16_t Count = 0;
  // Absent (or null) in the file means "scale by 1"; an explicit 0 still gives 0.
  // Float32 values are scaled by the float, all others by the double of the same text.
  std::optional<float> Factor;
  std::optional<double> PreciseFactor;
  std::string Unit;
  // Not a key of the file: a block of the device's model preset. It spans
  // registers the model does not have, whose values are dropped.
  bool Preset = false;
  // The layout of each value (value_format.h names); absent: "float32" and "none".
  std::optional<std::string> DataType;
  std::optional<std::string> Swap;

  float factorOrOne() const { return Factor.value_or(1.0f); }
  // An entry made in code may set only Factor.
  double preciseFactorOrOne() const {
    if (PreciseFactor) return *PreciseFactor;
    return Factor ? double{*Factor} : 1.0;
  }
};

// A text from the file in double quotes, with a backslash before a double quote
// or backslash in it; the logger escapes control characters.
std::string quotedForLog(std::string_view text);

// The read function of an entry's "type": Read Input Registers for "input",
// Read Holding Registers for "holding", none for any other text (never read).
std::optional<uint8_t> readFunction(const Register& entry);

// How each value of an entry's block is laid out.
struct ValueLayout {
  DataType type = DataType::Float32;
  Swap swap = Swap::None;
  // "data_type" or "swap" was given: the count must then be a whole number of values.
  bool explicitLayout = false;
};

// The layout named by "data_type" and "swap" (float32, none for absent keys),
// or an error that names the key and its text.
Result<ValueLayout> valueLayout(const Register& entry);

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
