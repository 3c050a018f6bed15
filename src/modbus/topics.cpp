#include "modbus/topics.h"

#include <fmt/format.h>

#include <limits>

#include "core/text.h"

namespace quillmar {
namespace {

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string requestTopic(std::string_view topicPrefix, std::string_view segment, uint8_t slave) {
  // Built per request: appended in one allocation rather than formatted.
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  std::string topic;
  topic.reserve(topicPrefix.size() + segment.size() + 6);
  topic += topicPrefix;
  topic += '/';
  topic += segment;
  topic += "/0x";
  topic += kHexDigits[slave >> 4];
  topic += kHexDigits[slave & 0xF];
  return topic;
}

std::string answerTopic(std::string_view prefix, std::string_view segment, uint8_t slave) {
  return fmt::format("{}/{}/{}/0x{:02x}", prefix, segment, kAnswerLevel, slave);
}

std::optional<int64_t> slaveFromTopic(std::string_view topic) {
  std::string level =
      lowered(topic.substr(topic.rfind('/') + 1));  // npos + 1 == 0: the whole topic
  std::string_view digits = level;
  if (digits.starts_with("0x")) digits.remove_prefix(2);

  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;

  // One past the int32 limit in magnitude, so the negative end fits.
  constexpr int64_t magnitudeLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  int64_t magnitude = 0;
  for (char c : digits) {
    int digit = hexDigitValue(c);
    if (digit < 0) return std::nullopt;
    magnitude = magnitude * 16 + digit;
    if (magnitude > magnitudeLimit) return std::nullopt;
  }
  int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return value;
}

std::string_view segmentFromTopic(std::string_view topic) {
  // Drops the last level and hands back the one that ends the rest.
  auto parentLevel = [](std::string_view& levels) -> std::string_view {
    auto slash = levels.rfind('/');
    if (slash == std::string_view::npos) {
      levels = {};
      return {};
    }
    levels = levels.substr(0, slash);
    return levels.substr(levels.rfind('/') + 1);  // npos + 1 == 0: the whole rest
  };
  std::string_view levels = topic;
  std::string_view segment = parentLevel(levels);
  if (segment == kAnswerLevel) segment = parentLevel(levels);
  return segment;
}

}  // namespace quillmar
