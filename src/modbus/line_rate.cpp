#include "modbus/line_rate.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

namespace quillmar {

std::chrono::nanoseconds characterTime(int64_t baudRate, int bitsPerCharacter) {
  return std::chrono::nanoseconds(int64_t{bitsPerCharacter} * 1'000'000'000 / baudRate);
}

void writeAtLineRate(int fd, std::span<const uint8_t> bytes, int64_t baudRate,
                     const LineRateHooks& hooks) {
  using Clock = std::chrono::steady_clock;
  const std::chrono::nanoseconds perByte = characterTime(baudRate);
  // Counted from the start, not from each write, so that late wake-ups do not
  // add up to a slower line.
  const Clock::time_point start = Clock::now();
  std::size_t written = 0;
  while (written < bytes.size()) {
    // Byte i is whole on the line once i + 1 character times have passed.
    Clock::time_point nextDue = start + perByte * static_cast<int64_t>(written + 1);
    if (Clock::now() < nextDue) {
      if (hooks.waitUntil) {
        hooks.waitUntil(nextDue);
      } else {
        std::this_thread::sleep_until(nextDue);
      }
      continue;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    const std::size_t due = std::min(bytes.size(), static_cast<std::size_t>(elapsed / perByte));
    if (hooks.writing) hooks.writing(due - written);
    ssize_t n = ::write(fd, bytes.data() + written, due - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace quillmar
