#include "app/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/text.h"
#include "json/json_record.h"
#include "modbus/modbus_frame.h"

namespace quillmar {
namespace json {

// Each record's JSON keys, declared once; the record decoder walks these tables.
template <>
struct RecordTable<Register> {
  static constexpr std::string_view name = "Register";
  static constexpr std::array<Field<Register>, 9> fields{{
      {"name", &Register::Name},
      {"type", &Register::Type},
      {"address", &Register::Address},
      {"count", &Register::Count},
      {"factor", &Register::Factor},
      {"factor", &Register::PreciseFactor},
      {"unit", &Register::Unit},
      {"data_type", &Register::DataType},
      {"swap", &Register::Swap},
  }};
};

template <>
struct RecordTable<DeviceConfig> {
  static constexpr std::string_view name = "DeviceConfig";
  static constexpr std::array<Field<DeviceConfig, std::vector<Register>>, 5> fields{{
      {"slave_address", &DeviceConfig::SlaveAddress},
      {"name", &DeviceConfig::Name},
      {"segment", &DeviceConfig::Segment},
      {"meter", &DeviceConfig::Meter},
      {"registers", &DeviceConfig::Registers},
  }};
};

template <>
struct RecordTable<Config> {
  static constexpr std::string_view name = "Config";
  static constexpr std::array<Field<Config, std::vector<DeviceConfig>>, 18> fields{{
      {"broker", &Config::Broker},
      {"port", &Config::Port},
      {"client_id", &Config::ClientID},
      {"topic_prefix", &Config::TopicPrefix},
      {"sample_rate", &Config::SampleRate},
      {"ca_cert", &Config::CACert},
      {"client_cert", &Config::ClientCert},
      {"client_key", &Config::ClientKey},
      {"influxdb_host", &Config::InfluxHost},
      {"influxdb_port", &Config::InfluxPort},
      {"influxdb_token", &Config::InfluxToken},
      {"influxdb_org", &Config::InfluxOrg},
      {"influxdb_bucket", &Config::InfluxBucket},
      {"influxdb_tls", &Config::InfluxTLS},
      {"influxdb_ca_cert", &Config::InfluxCACert},
      {"influxdb_buffer_points", &Config::InfluxBufferPoints},
      {"influxdb_buffer_file", &Config::InfluxBufferFile},
      {"devices", &Config::Devices},
  }};
};

}  // namespace json

std::string quotedForLog(std::string_view text) { return json::quotedText(text); }

std::optional<uint8_t> readFunction(const Register& entry) {
  if (entry.Type == "input") return kReadInputRegisters;
  if (entry.Type == "holding") return kReadHoldingRegisters;
  return std::nullopt;
}

Result<ValueLayout> valueLayout(const Register& entry) {
  ValueLayout layout;
  layout.explicitLayout = entry.DataType.has_value() || entry.Swap.has_value();
  if (entry.DataType) {
    std::optional<DataType> type = parseDataType(*entry.DataType);
    if (!type) {
      return Error(
          fmt::format("data_type {} is not one of float32, int16, uint16, int32, uint32, int64, "
                      "uint64, float64",
                      quotedForLog(shortened(*entry.DataType))));
    }
    layout.type = *type;
  }
  if (entry.Swap) {
    std::optional<Swap> swap = parseSwap(*entry.Swap);
    if (!swap) {
      return Error(fmt::format("swap {} is not one of none, word, byte, word_byte",
                               quotedForLog(shortened(*entry.Swap))));
    }
    layout.swap = *swap;
  }
  return layout;
}

Result<Config> decodeConfig(std::string_view bytes, std::vector<std::string>* unknownKeys) {
  std::vector<json::UnknownKey> unknown;
  Result<Config> cfg = json::decodeDocument<Config>(bytes, unknownKeys ? &unknown : nullptr);
  if (cfg && cfg->InfluxBufferPoints < 0) {
    return Error(fmt::format("influxdb_buffer_points is {}: it must be 0 (no buffer) or more",
                             cfg->InfluxBufferPoints));
  }
  if (!cfg || !unknownKeys) return cfg;
  std::vector<std::string> lines = json::unknownKeyLines(unknown);
  unknownKeys->insert(unknownKeys->end(), lines.begin(), lines.end());
  return cfg;
}

}  // namespace quillmar
