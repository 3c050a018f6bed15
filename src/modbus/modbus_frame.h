#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillmar {

// A Modbus RTU frame: multi-byte fields big-endian, except the CRC, which is
// sent low byte first.
using Frame = std::vector<uint8_t>;

// The read functions. The service asks meters with the two register reads;
// the gateway puts any of the four on its lines.
inline constexpr std::uint8_t kReadCoils = 0x01;
inline constexpr std::uint8_t kReadDiscreteInputs = 0x02;
inline constexpr std::uint8_t kReadHoldingRegisters = 0x03;
inline constexpr std::uint8_t kReadInputRegisters = 0x04;

// Any of the four reads, the requests the gateway accepts.
constexpr bool isReadFunction(std::uint8_t function) {
  return function >= kReadCoils && function <= kReadInputRegisters;
}

// A read of holding or input registers, whose answer carries register values.
constexpr bool isRegisterRead(std::uint8_t function) {
  return function == kReadHoldingRegisters || function == kReadInputRegisters;
}

// A read request: slave, function, start address, quantity and the CRC.
inline constexpr std::size_t kRequestLength = 8;

// The highest address a slave can have on a Modbus line: 248 to 255 are
// reserved (the Modbus Organization's "MODBUS over Serial Line" V1.02,
// section 2.2, the addressing rules).
inline constexpr std::int64_t kHighestSlave = 247;

// The most registers one read (function 03 or 04) may ask for, 1 to 125: the
// answer's 250 data bytes are what fits into an RTU frame of 256 ("MODBUS
// Application Protocol" V1.1b3, sections 6.3 and 6.4).
inline constexpr std::int64_t kMostRegistersPerRead = 125;

// CRC-16/MODBUS (reflected polynomial 0xA001, initial value 0xFFFF, no final XOR).
uint16_t crc16(std::span<const uint8_t> data);

// The 8-byte read request for `function` (Read Holding or Read Input
// Registers). Nothing is validated: slave 0 and any quantity are encoded as given.
Frame buildReadFrame(uint8_t slave, uint8_t function, uint16_t regAddr, uint16_t count);

// buildReadFrame with Read Input Registers (function 0x04).
Frame buildFC4Frame(uint8_t slave, uint16_t regAddr, uint16_t count);

// An 8-byte frame is a request (or its echo), whatever its byte 2 holds.
bool isFC4Request(std::span<const uint8_t> frame);

// At least 5 bytes and exactly byte-count (byte 2) + 5 bytes long.
bool isFC4Response(std::span<const uint8_t> frame);

// True when the last two bytes are the CRC of the bytes before them, low byte
// first. Frames shorter than 3 bytes never carry a valid CRC.
bool hasValidCrc(std::span<const uint8_t> frame);

// Appends the CRC of `frame`, low byte first.
void appendCrc16(Frame& frame);

// The float whose bit pattern is the first four bytes read big-endian.
// `bytes` must hold at least four bytes.
float decodeFloat32(std::span<const uint8_t> bytes);

// Appends the four big-endian bytes of the float's bit pattern.
void appendFloat32(Frame& frame, float value);

}  // namespace quillmar
