#include "line_protocol.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace quillmar {

void InfluxPoint::SetField(std::string_view key, float value) {
  for (Field& field : fields_) {
    if (field.first == key) {
      field.second = value;
      return;
    }
  }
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

Status appendValue(std::string& out, float value) {
  if (std::isnan(value)) return Error("is NaN");
  if (std::isinf(value)) return Error("is Inf");
  // Fixed notation without a precision gives the shortest digits that read back
  // as the same double, never an exponent, and no point for whole numbers. The
  // widest float (3.4e38) needs 40 characters; the buffer has room for any double.
  char buffer[400];
  const auto [end, ec] = std::to_chars(std::begin(buffer), std::end(buffer),
                                       static_cast<double>(value), std::chars_format::fixed);
  if (ec != std::errc()) return Error("number does not fit");
  out.append(buffer, end);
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
