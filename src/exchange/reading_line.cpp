#include "exchange/reading_line.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

namespace quillmar {
namespace {

size_t codePoints(std::string_view utf8) {
  size_t count = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++count;  // every byte but a continuation byte starts one
  }
  return count;
}

// fmt pads by display width (East Asian characters count two); these columns
// count code points.
void appendPaddedRight(std::string& line, std::string_view text, size_t width) {
  line += text;
  size_t length = codePoints(text);
  if (length < width) line.append(width - length, ' ');
}

std::string formatValue(double value) {
  if (std::isnan(value)) return fmt::format("{:>10}", "NaN");
  if (std::isinf(value)) return fmt::format("{:>10}", value > 0 ? "+Inf" : "-Inf");
  // A float32 reading was widened exactly, and fmt rounds the exact value half to even.
  return fmt::format("{:10.3f}", value);
}

}  // namespace

std::string formatReadingLine(std::string_view timeStamp, std::string_view deviceName,
                              const Reading& reading) {
  std::string line;
  line.reserve(96);
  line += '[';
  line += timeStamp;
  line += "] ";
  appendPaddedRight(line, deviceName, 20);
  line += "  ";
  appendPaddedRight(line, reading.Name, 32);
  line += ' ';
  line += formatValue(reading.Value);
  line += ' ';
  line += reading.Unit;
  line += '\n';
  return line;
}

std::string localTimeOfDay() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace quillmar
