#pragma once

// The few Modbus RTU and envelope pieces the benchmark's peers need.

#include <cstdint>
#include <string>
#include <vector>

namespace roundtrip {

inline uint16_t crc16(const std::vector<uint8_t>& bytes) {
  uint16_t crc = 0xffff;
  for (uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xa001 : crc >> 1;
  }
  return crc;
}

inline void appendCrc(std::vector<uint8_t>& frame) {
  uint16_t crc = crc16(frame);
  frame.push_back(crc & 0xff);
  frame.push_back(crc >> 8);
}

inline std::string envelope(const std::vector<uint8_t>& frame, long long incarnation) {
  std::string values;
  for (uint8_t byte : frame) {
    if (!values.empty()) values += ',';
    values += std::to_string(byte);
  }
  return R"({"data":{"modbus_frame":{"value":[)" + values +
         R"(],"unit":"RAW"}},"timestamp":{"incarnation":)" + std::to_string(incarnation) +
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

inline std::vector<uint8_t> readInputRegisters(uint8_t slave, uint16_t address, uint16_t count) {
  std::vector<uint8_t> frame{slave,
                             0x04,
                             static_cast<uint8_t>(address >> 8),
                             static_cast<uint8_t>(address & 0xff),
                             static_cast<uint8_t>(count >> 8),
                             static_cast<uint8_t>(count & 0xff)};
  appendCrc(frame);
  return frame;
}

}  // namespace roundtrip
