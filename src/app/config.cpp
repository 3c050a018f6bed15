#include "app/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/json_record.h"

namespace quillmar {
namespace json {

// Each record's JSON keys, declared once; the record decoder walks these tables.
template <>
struct RecordTable<Register> {
  static constexpr std::string_view name = "Register";
  static constexpr std::array<Field<Register>, 6> fields{{
      {"name", &Register::Name},
      {"type", &Register::Type},
      {"address", &Register::Address},
      {"count", &Register::Count},
      {"factor", &Register::Factor},
      {"unit", &Register::Unit},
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
