#include "json/json_record.h"

#include <algorithm>

#include "core/text.h"

namespace quillmar::json {
namespace {

// A file full of stray keys (a wrong file, a generated one) must not flood the
// log: the first ones are enough to see what is wrong.
constexpr size_t kNamedUnknownKeys = 20;

std::string describe(const Value& value) {
  if (value.kind == Value::Kind::number) return "number " + numberForMessage(value);
  return std::string(kindName(value.kind));
}

template <typename Number, typename Convert>
Status decodeNumber(const Value& value, Number& field, const Place& place, std::string_view type,
                    Convert convert) {
  if (value.kind != Value::Kind::number) return mismatch(value, place, type);
  auto converted = convert(value);
  if (!converted) return mismatch(value, place, type);
  field = *converted;
  return {};
}

}  // namespace

std::string quotedText(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

std::vector<std::string> unknownKeyLines(const std::vector<UnknownKey>& unknown) {
  std::vector<std::string> lines;
  const size_t named = std::min(unknown.size(), kNamedUnknownKeys);
  for (size_t i = 0; i < named; ++i) {
    const UnknownKey& key = unknown[i];
    std::string quoted = quotedText(shortened(key.key));
    lines.push_back(key.where.empty()
                        ? fmt::format("config: unknown key {}", quoted)
                        : fmt::format("config: unknown key {} in {}", quoted, key.where));
  }
  if (unknown.size() > named) {
    lines.push_back(fmt::format("config: ... and {} more unknown keys", unknown.size() - named));
  }
  return lines;
}

Error mismatch(const Value& value, const Place& place, std::string_view type) {
  return Error(fmt::format("cannot decode {} into {} field {} of type {}", describe(value),
                           place.record, place.path, type));
}

Error notARecord(const Value& value, std::string_view record) {
  return Error(fmt::format("cannot decode {} into {}", describe(value), record));
}

Status decodeInto(const Value& value, std::string& field, const Place& place) {
  if (value.kind != Value::Kind::string) return mismatch(value, place, "string");
  field = value.text;
  return {};
}

Status decodeInto(const Value& value, std::optional<std::string>& field, const Place& place) {
  std::string text;
  if (Status s = decodeInto(value, text, place); !s) return s;
  field = std::move(text);
  return {};
}

Status decodeInto(const Value& value, bool& field, const Place& place) {
  if (value.kind != Value::Kind::boolean) return mismatch(value, place, "bool");
  field = value.boolean;
  return {};
}

Status decodeInto(const Value& value, int64_t& field, const Place& place) {
  return decodeNumber(value, field, place, "int64", toInt64);
}
Status decodeInto(const Value& value, uint16_t& field, const Place& place) {
  return decodeNumber(value, field, place, "uint16", toUint16);
}
Status decodeInto(const Value& value, std::optional<float>& field, const Place& place) {
  return decodeNumber(value, field, place, "float32", toFloat32);
}
Status decodeInto(const Value& value, std::optional<double>& field, const Place& place) {
  return decodeNumber(value, field, place, "float64", toFloat64);
}

}  // namespace quillmar::json
