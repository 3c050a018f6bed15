#include "exchange/reading_line.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <iterator>
#include <system_error>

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

// Right-aligned in a field of 10, never cut.
void appendValue(std::string& line, double value) {
  char digits[328];  // the widest double, DBL_MAX, takes 313
  std::string_view text;
  if (std::isnan(value)) {
    text = "NaN";
  } else if (std::isinf(value)) {
    text = value > 0 ? "+Inf" : "-Inf";
  } else {
    // A float32 reading was widened exactly, and to_chars rounds the exact
    // value half to even, as printf's %.3f does: the same digits as fmt's
    // formatter, for fewer instructions on every reading.
    const auto [end, ec] =
        std::to_chars(std::begin(digits), std::end(digits), value, std::chars_format::fixed, 3);
    text = std::string_view(digits, ec == std::errc() ? static_cast<size_t>(end - digits) : 0);
  }
  constexpr size_t width = 10;
  if (text.size() < width) line.append(width - text.size(), ' ');
  line += text;
}

void appendTwoDigits(std::string& text, int value) {
  text += static_cast<char>('0' + value / 10);
  text += static_cast<char>('0' + value % 10);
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
  appendValue(line, reading.Value);
  line += ' ';
  line += reading.Unit;
  line += '\n';
  return line;
}

std::string localTimeOfDay() {
  // localtime_r applies the zone's rules anew on every call, some 500
  // instructions: the answers of one second share the text of that second.
  thread_local std::time_t shownSecond = -1;
  thread_local std::string shown;
  std::time_t now = std::time(nullptr);
  if (now != shownSecond) {
    std::tm local{};
    localtime_r(&now, &local);
    shown.clear();
    appendTwoDigits(shown, local.tm_hour);
    shown += ':';
    appendTwoDigits(shown, local.tm_min);
    shown += ':';
    appendTwoDigits(shown, local.tm_sec);
    shownSecond = now;
  }
  return shown;
}

}  // namespace quillmar
