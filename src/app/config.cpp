#include "app/config.h"

#include <fmt/format.h>

#include <array>
#include <new>
#include <variant>

#include "core/json_strict.h"

namespace quillmar {
namespace {

using json::Value;

// A field of record R: one of the member types the configuration uses.
template <typename R>
using FieldTarget =
    std::variant<std::string R::*, int64_t R::*, uint16_t R::*, std::optional<float> R::*,
                 std::vector<DeviceConfig> R::*, std::vector<Register> R::*>;

template <typename R>
struct Field {
  std::string_view key;
  FieldTarget<R> target;
};

// Each record's JSON keys, declared once; decodeRecord walks these tables.
template <typename R>
struct Table;

template <>
struct Table<Register> {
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
struct Table<DeviceConfig> {
  static constexpr std::string_view name = "DeviceConfig";
  static constexpr std::array<Field<DeviceConfig>, 4> fields{{
      {"slave_address", &DeviceConfig::SlaveAddress},
      {"name", &DeviceConfig::Name},
      {"segment", &DeviceConfig::Segment},
      {"registers", &DeviceConfig::Registers},
  }};
};

template <>
struct Table<Config> {
  static constexpr std::string_view name = "Config";
  static constexpr std::array<Field<Config>, 14> fields{{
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
      {"devices", &Config::Devices},
  }};
};

template <typename T>
struct TypeName;
template <>
struct TypeName<std::string> {
  static std::string get() { return "string"; }
};
template <>
struct TypeName<int64_t> {
  static std::string get() { return "int64"; }
};
template <>
struct TypeName<uint16_t> {
  static std::string get() { return "uint16"; }
};
template <>
struct TypeName<std::optional<float>> {
  static std::string get() { return "float32"; }
};
template <typename E>
struct TypeName<std::vector<E>> {
  static std::string get() { return fmt::format("list of {}", Table<E>::name); }
};

// Where a value is being decoded, for error texts: the record that holds the
// field and the chain of keys from the top of the file.
struct Place {
  std::string_view record;
  std::string path;
};

std::string describe(const Value& value) {
  if (value.kind == Value::Kind::number) return "number " + json::numberForMessage(value);
  return std::string(json::kindName(value.kind));
}

Error mismatch(const Value& value, const Place& place, const std::string& type) {
  return Error(fmt::format("cannot decode {} into {} field {} of type {}", describe(value),
                           place.record, place.path, type));
}

template <typename R>
Status decodeRecord(const Value& object, R& record, const std::string& pathPrefix);

Status decodeInto(const Value& value, std::string& field, const Place& place) {
  if (value.kind != Value::Kind::string) return mismatch(value, place, "string");
  field = value.text;
  return {};
}

template <typename Number, typename Convert>
Status decodeNumber(const Value& value, Number& field, const Place& place, Convert convert) {
  using Plain = std::remove_cvref_t<decltype(*convert(value))>;
  if (value.kind != Value::Kind::number) return mismatch(value, place, TypeName<Number>::get());
  Result<Plain> converted = convert(value);
  if (!converted) return mismatch(value, place, TypeName<Number>::get());
  field = *converted;
  return {};
}

Status decodeInto(const Value& value, int64_t& field, const Place& place) {
  return decodeNumber(value, field, place, json::toInt64);
}
Status decodeInto(const Value& value, uint16_t& field, const Place& place) {
  return decodeNumber(value, field, place, json::toUint16);
}
Status decodeInto(const Value& value, std::optional<float>& field, const Place& place) {
  return decodeNumber(value, field, place, json::toFloat32);
}

// A list is replaced as a whole by each occurrence of its key. A null element
// decodes as an entry with every field at its zero value.
template <typename E>
Status decodeInto(const Value& value, std::vector<E>& field, const Place& place) {
  if (value.kind != Value::Kind::array)
    return mismatch(value, place, TypeName<std::vector<E>>::get());
  std::vector<E> decoded(value.elements.size());
  for (std::size_t i = 0; i < value.elements.size(); ++i) {
    const Value& element = value.elements[i];
    if (element.kind == Value::Kind::null) continue;
    if (element.kind != Value::Kind::object) {
      return mismatch(element, place, std::string(Table<E>::name));
    }
    if (Status s = decodeRecord(element, decoded[i], place.path + "."); !s) return s;
  }
  field = std::move(decoded);
  return {};
}

template <typename R>
const Field<R>* fieldFor(std::string_view key) {
  for (const Field<R>& field : Table<R>::fields) {
    if (field.key == key) return &field;
  }
  for (const Field<R>& field : Table<R>::fields) {
    if (json::keyMatches(key, field.key)) return &field;
  }
  return nullptr;
}

// Applies the members in document order, so a repeated key's last value wins.
template <typename R>
Status decodeRecord(const Value& object, R& record, const std::string& pathPrefix) {
  for (const json::Member& member : object.members) {
    const Field<R>* field = fieldFor<R>(member.key);
    if (field == nullptr || member.value.kind == Value::Kind::null) continue;
    Place place{Table<R>::name, pathPrefix + std::string(field->key)};
    Status status =
        std::visit([&](auto target) { return decodeInto(member.value, record.*target, place); },
                   field->target);
    if (!status) return status;
  }
  return {};
}

Result<Config> decodeDocument(std::string_view bytes) {
  Result<Value> document = json::parse(bytes);
  if (!document) return document.error();
  Config config;
  if (document->kind == Value::Kind::null) return config;
  if (document->kind != Value::Kind::object) {
    return Error(fmt::format("cannot decode {} into Config", describe(*document)));
  }
  if (Status s = decodeRecord(*document, config, ""); !s) return s.error();
  return config;
}

}  // namespace

Result<Config> decodeConfig(std::string_view bytes) {
  // A file within the size bound can still hold millions of tiny values, each
  // a node of the tree and an element of a list.
  try {
    return decodeDocument(bytes);
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  }
}

}  // namespace quillmar
