#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

namespace quillmar {

// The rates the serial driver and libmodbus know; any other would silently
// become 9600.
inline constexpr std::array<int64_t, 14> kStandardBaudRates{
    300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 500000, 921600};

inline bool isStandardBaudRate(int64_t baudRate) {
  return std::find(kStandardBaudRates.begin(), kStandardBaudRates.end(), baudRate) !=
         kStandardBaudRates.end();
}

// Bits one character takes on a Modbus RTU line: a start bit, 8 data bits, a
// parity bit or a second stop bit, and a stop bit (the Modbus Organization's
// serial line guide, "MODBUS over Serial Line" V1.02 of 2006, section 2.5.1,
// RTU transmission mode).
inline constexpr int kRtuCharacterBits = 11;

// How long one character of `bitsPerCharacter` bits takes at `baudRate`.
std::chrono::nanoseconds characterTime(int64_t baudRate, int bitsPerCharacter = kRtuCharacterBits);

// What a caller of writeAtLineRate does meanwhile: `waitUntil` passes the time
// until the next byte is due (a plain sleep when empty), so that the caller
// can listen on the line; `writing` is told, just before each write, how many
// bytes it carries.
struct LineRateHooks {
  std::function<void(std::chrono::steady_clock::time_point)> waitUntil;
  std::function<void(std::size_t count)> writing;
};

// Writes `bytes` to `fd` at the pace a UART at `baudRate` delivers them: each
// byte once its character time has passed since the one before, the bytes
// that are due together in one write. Write errors end the writing silently,
// as writeWhole's do.
void writeAtLineRate(int fd, std::span<const uint8_t> bytes, int64_t baudRate,
                     const LineRateHooks& hooks = {});

}  // namespace quillmar
