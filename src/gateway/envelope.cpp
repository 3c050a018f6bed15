#include "gateway/envelope.h"

#include <fmt/format.h>

#include <exception>

#include "core/json_strict.h"

namespace quillmar {

Result<std::string> marshalRequest(const requestPayload& request) {
  try {
    // Every member is an integer or the fixed unit text, so a plain format of
    // the fixed shape is exact compact JSON; the unit is escaped in case it
    // is ever anything but "RAW".
    std::string unit;
    for (char c : request.Unit) {
      auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        unit += '\\';
        unit += c;
      } else if (byte < 0x20) {
        unit += fmt::format("\\u{:04x}", byte);
      } else {
        unit += c;
      }
    }
    return fmt::format(
        R"({{"data":{{"modbus_frame":{{"value":[{}],"unit":"{}"}}}},"timestamp":{{"incarnation":{},"system_time":{}}}}})",
        fmt::join(request.Value, ","), unit, request.Incarnation, request.SystemTime);
  } catch (const std::exception& e) {
    return Error::wrap("marshalling request", Error(e.what()));
  }
}

namespace {

using json::Value;
using Kind = Value::Kind;

// The kind found, with the number itself when it is one: "number 1.5".
std::string describe(const Value& found) {
  if (found.kind != Kind::number) return std::string(json::kindName(found.kind));
  return fmt::format("{} {}", json::kindName(found.kind), json::numberForMessage(found));
}

// A member's value that is not of the type its field needs fails the whole
// decoding, whatever later members say.
Error typeError(const Value& found, std::string_view record, std::string_view path,
                std::string_view type) {
  return Error(fmt::format("cannot decode {} into {} field {} of type {}", describe(found), record,
                           path, type));
}

// Calls `apply` for each member that names `field`, in document order, so the
// last occurrence wins. Only these four field names exist and no two differ
// by letter case alone, so exact and case-blind matching never compete.
template <typename Apply>
Status forEachMember(const Value& object, std::string_view field, Apply apply) {
  for (const json::Member& member : object.members) {
    if (!json::keyMatches(member.key, field)) continue;
    if (Status applied = apply(member.value); !applied) return applied;
  }
  return {};
}

Status decodeValue(const Value& array, std::vector<int64_t>& out) {
  out.clear();
  if (array.kind == Kind::null) return {};
  if (array.kind != Kind::array) {
    return typeError(array, "modbusFrame", "data.modbus_frame.value", "[]int64");
  }
  out.reserve(array.elements.size());
  for (const Value& element : array.elements) {
    if (element.kind == Kind::null) {
      out.push_back(0);
      continue;
    }
    if (element.kind != Kind::number) {
      return typeError(element, "modbusFrame", "data.modbus_frame.value", "int64");
    }
    Result<int64_t> number = json::toInt64(element);
    if (!number) return typeError(element, "modbusFrame", "data.modbus_frame.value", "int64");
    out.push_back(*number);
  }
  return {};
}

Status decodeModbusFrame(const Value& object, modbusFrame& out) {
  out = {};
  if (object.kind == Kind::null) return {};
  if (object.kind != Kind::object) {
    return typeError(object, "frameData", "data.modbus_frame", "modbusFrame");
  }
  Status value =
      forEachMember(object, "value", [&](const Value& v) { return decodeValue(v, out.Value); });
  if (!value) return value;
  return forEachMember(object, "unit", [&](const Value& v) -> Status {
    if (v.kind == Kind::null) return {};  // null leaves a text field as it was
    if (v.kind != Kind::string)
      return typeError(v, "modbusFrame", "data.modbus_frame.unit", "string");
    out.Unit = v.text;
    return {};
  });
}

Status decodeFrameData(const Value& object, frameData& out) {
  out = {};
  if (object.kind == Kind::null) return {};
  if (object.kind != Kind::object) return typeError(object, "mqttPayload", "data", "frameData");
  return forEachMember(object, "modbus_frame",
                       [&](const Value& v) { return decodeModbusFrame(v, out.ModbusFrame); });
}

}  // namespace

Result<mqttPayload> unmarshalPayload(std::string_view payload) {
  Result<Value> document = json::parse(payload);
  if (!document) return document.error();
  mqttPayload out;
  if (document->kind == Kind::null) return out;
  if (document->kind != Kind::object) {
    return Error(
        fmt::format("cannot decode {} into value of type mqttPayload", describe(*document)));
  }
  Status data = forEachMember(*document, "data",
                              [&](const Value& v) { return decodeFrameData(v, out.Data); });
  if (!data) return data.error();
  return out;
}

std::vector<int64_t> bytesToInts(std::span<const uint8_t> frame) {
  return std::vector<int64_t>(frame.begin(), frame.end());
}

Frame intsToBytes(std::span<const int64_t> values) {
  Frame frame;
  frame.reserve(values.size());
  for (int64_t value : values) {
    frame.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) & 0xFF));
  }
  return frame;
}

}  // namespace quillmar
