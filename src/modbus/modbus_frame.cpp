#include "modbus/modbus_frame.h"

#include <array>
#include <bit>

namespace quillmar {

namespace {

// What eight shifts of the register do to each low byte, worked out once: the
// gateway checks a CRC at every position of what a noisy line sends.
constexpr std::array<uint16_t, 256> kCrcTable = [] {
  std::array<uint16_t, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    uint16_t crc = static_cast<uint16_t>(byte);
    for (int bit = 0; bit < 8; ++bit) {
      bool lowBitSet = (crc & 1) != 0;
      crc >>= 1;
      if (lowBitSet) crc ^= 0xA001;
    }
    table[byte] = crc;
  }
  return table;
}();

}  // namespace

uint16_t crc16(std::span<const uint8_t> data) {
  uint16_t crc = 0xFFFF;
  for (uint8_t byte : data)
    crc = static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ byte) & 0xFF]);
  return crc;
}

void appendCrc16(Frame& frame) {
  uint16_t crc = crc16(frame);
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
}

Frame buildReadFrame(uint8_t slave, uint8_t function, uint16_t regAddr, uint16_t count) {
  Frame frame;
  frame.reserve(kRequestLength);  // with the CRC: allocated once
  frame.assign({slave, function, static_cast<uint8_t>(regAddr >> 8),
                static_cast<uint8_t>(regAddr & 0xFF), static_cast<uint8_t>(count >> 8),
                static_cast<uint8_t>(count & 0xFF)});
  appendCrc16(frame);
  return frame;
}

Frame buildFC4Frame(uint8_t slave, uint16_t regAddr, uint16_t count) {
  return buildReadFrame(slave, kReadInputRegisters, regAddr, count);
}

bool isFC4Request(std::span<const uint8_t> frame) { return frame.size() == kRequestLength; }

bool isFC4Response(std::span<const uint8_t> frame) {
  return frame.size() >= 5 && frame.size() == static_cast<size_t>(frame[2]) + 5;
}

bool hasValidCrc(std::span<const uint8_t> frame) {
  if (frame.size() < 3) return false;
  size_t bodySize = frame.size() - 2;
  uint16_t crc = crc16(frame.first(bodySize));
  return frame[bodySize] == (crc & 0xFF) && frame[bodySize + 1] == (crc >> 8);
}

float decodeFloat32(std::span<const uint8_t> bytes) {
  uint32_t bits = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                  (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
  return std::bit_cast<float>(bits);
}

void appendFloat32(Frame& frame, float value) {
  uint32_t bits = std::bit_cast<uint32_t>(value);
  for (int shift = 24; shift >= 0; shift -= 8) {
    frame.push_back(static_cast<uint8_t>((bits >> shift) & 0xFF));
  }
}

}  // namespace quillmar
