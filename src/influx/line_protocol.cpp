#include "influx/line_protocol.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace quillmar {

void InfluxPoint::SetField(std::string_view key, double value) {
  const auto place = std::lower_bound(byKey_.begin(), byKey_.end(), key,
                                      [this](uint32_t position, std::string_view wanted) {
                                        return fields_[position].first < wanted;
                                      });
  if (place != byKey_.end() && fields_[*place].first == key) {
    fields_[*place].second = value;
    return;
  }
  byKey_.insert(place, static_cast<uint32_t>(fields_.size()));
  fields_.emplace_back(std::string(key), value);
}

void InfluxPoint::SetTime(std::chrono::system_clock::time_point timestamp) {
  timestampNanos_ =
      std::chrono::duration_cast<std::chrono::nanoseconds>(timestamp.time_since_epoch()).count();
}

namespace {

// Measurement names and field keys share these escapes; keys also escape '='.
void appendEscaped(std::string& out, std::string_view text, bool escapeEquals) {
  for (char c : text) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case ',':
        out += "\\,";
        break;
      case ' ':
        out += "\\ ";
        break;
      case '=':
        out += escapeEquals ? "\\=" : "=";
        break;
      default:
        out += c;
    }
  }
}

Status appendKey(std::string& out, std::string_view key) {
  const size_t start = out.size();
  appendEscaped(out, key, /*escapeEquals=*/true);
  const std::string_view escaped = std::string_view(out).substr(start);
  // A lone escape sequence (or an empty key) is not a name the server accepts.
  if (escaped.empty() || (escaped.size() == 2 && escaped[0] == '\\')) {
    return Error("invalid field key");
  }
  return {};
}

// Writes the digits of a shortest round-trip representation in plain decimal:
// "1.0000000200408773e+21" becomes 1000000020040877300000 and "1e-07" becomes
// 0.0000001. (Fixed notation from to_chars would print the exact binary value of
// large numbers, with more digits than needed.)
void appendPlain(std::string& out, std::string_view scientific) {
  if (scientific.starts_with('-')) {
    out += '-';
    scientific.remove_prefix(1);
  }
  const size_t e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exponentText = scientific.substr(e + 1);
  if (exponentText.starts_with('+')) exponentText.remove_prefix(1);
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);

  const int beforePoint = exponent + 1;  // digits left of the decimal point
  const int count = static_cast<int>(digits.size());
  if (beforePoint <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-beforePoint), '0');
    out += digits;
  } else if (beforePoint >= count) {
    out += digits;
    out.append(static_cast<size_t>(beforePoint - count), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(beforePoint));
    out += '.';
    out.append(digits, static_cast<size_t>(beforePoint));
  }
}

// A float32 reading arrives widened to double, exactly: it prints as the
// shortest text of that double, as it always has.
Status appendValue(std::string& out, double value) {
  if (std::isnan(value)) return Error("is NaN");
  if (std::isinf(value)) return Error("is Inf");
  char buffer[64];
  const auto [end, ec] =
      std::to_chars(std::begin(buffer), std::end(buffer), value, std::chars_format::scientific);
  if (ec != std::errc()) return Error("number does not fit");
  appendPlain(out, std::string_view(buffer, static_cast<size_t>(end - buffer)));
  return {};
}

}  // namespace

Result<std::string> encodeLine(const InfluxPoint& point) {
  std::string line;
  appendEscaped(line, point.measurement(), /*escapeEquals=*/false);
  if (line.empty()) return Error("invalid name");
  if (point.fields().empty()) return Error("no serializable fields");

  line += ' ';
  bool first = true;
  for (const auto& [key, value] : point.fields()) {
    if (!first) line += ',';
    first = false;
    if (Status keyStatus = appendKey(line, key); !keyStatus) return keyStatus.error();
    line += '=';
    if (Status valueStatus = appendValue(line, value); !valueStatus) return valueStatus.error();
  }

  if (const auto nanos = point.timestampNanos()) {
    line += ' ';
    line += std::to_string(*nanos);
  }
  line += '\n';
  return line;
}

}  // namespace quillmar
