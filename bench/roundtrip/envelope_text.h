#pragma once

// The envelope text the benchmark's peers write and read: plain string work, so
// the reference requester stays as lean as a libmosquitto user would write it.

#include <cstdint>
#include <string>
#include <vector>

namespace roundtrip {

inline std::string envelope(const std::vector<uint8_t>& frame, long long requestNumber) {
  std::string values;
  for (uint8_t byte : frame) {
    if (!values.empty()) values += ',';
    values += std::to_string(byte);
  }
  return R"({"data":{"modbus_frame":{"value":[)" + values +
         R"(],"unit":"RAW"}},"timestamp":{"incarnation":)" + std::to_string(requestNumber) +
         R"(,"system_time":1}})";
}

// The byte values of an envelope's "value" list; empty when there is none.
inline std::vector<uint8_t> frameOf(const std::string& payload) {
  std::vector<uint8_t> frame;
  size_t at = payload.find("\"value\":[");
  if (at == std::string::npos) return frame;
  at += 9;
  while (at < payload.size() && payload[at] != ']') {
    size_t end = at;
    unsigned value = 0;
    while (end < payload.size() && payload[end] >= '0' && payload[end] <= '9') {
      value = value * 10 + static_cast<unsigned>(payload[end] - '0');
      ++end;
    }
    if (end == at) return {};
    frame.push_back(static_cast<uint8_t>(value));
    at = end < payload.size() && payload[end] == ',' ? end + 1 : end;
  }
  return frame;
}

}  // namespace roundtrip
