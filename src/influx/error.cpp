#include "influx/error.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>

#include "core/text.h"

namespace quillmar {

namespace {

namespace json = boost::json;

bool isJsonMediaType(std::string_view contentType) {
  return equalsIgnoringCase(trimmed(contentType.substr(0, contentType.find(';'))),
                            "application/json");
}

bool isBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

const char* kindName(const json::value& value) {
  switch (value.kind()) {
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
    case json::kind::string:
      return "string";
    case json::kind::bool_:
      return "bool";
    case json::kind::null:
      return "null";
    default:
      return "number";
  }
}

// Takes the first JSON value of the body; what follows it is not looked at.
Result<json::value> parseFirstValue(std::string_view body) {
  if (isBlank(body)) return Error("EOF");
  json::parser parser;
  boost::system::error_code ec;
  parser.write_some(body.data(), body.size(), ec);
  if (ec == json::error::incomplete) return Error("unexpected EOF");
  if (ec) return Error(fmt::format("invalid JSON: {}", ec.message()));
  return parser.release();
}

// Fills code and message from members matched without regard to case; a null
// member leaves its text as it is, and the last of several matches wins.
Status readErrorObject(std::string_view body, std::string& code, std::string& message) {
  Result<json::value> parsed = parseFirstValue(body);
  if (!parsed) return parsed.error();
  // Like every decoding into a record here, null leaves the record as it is.
  if (parsed->is_null()) return {};
  if (!parsed->is_object()) {
    return Error(fmt::format("json: cannot unmarshal {} into an error object", kindName(*parsed)));
  }
  for (const auto& member : parsed->as_object()) {
    std::string* target = equalsIgnoringCase(member.key(), "code")      ? &code
                          : equalsIgnoringCase(member.key(), "message") ? &message
                                                                        : nullptr;
    if (target == nullptr || member.value().is_null()) continue;
    if (!member.value().is_string()) {
      return Error(fmt::format("json: cannot unmarshal {} into field {} of type string",
                               kindName(member.value()), std::string_view(member.key())));
    }
    *target = std::string(member.value().as_string());
  }
  return {};
}

// Whether the decoded code and message are InfluxDB's refusal of lines.
bool isLineRefusal(int statusCode, std::string_view code, std::string_view message) {
  if (statusCode == 422) return code == "unprocessable entity";
  return statusCode == 400 && code == "invalid" &&
         (message.find("unable to parse") != std::string_view::npos ||
          message.find("partial write") != std::string_view::npos);
}

}  // namespace

namespace {

// The first kShownErrorText bytes, never cutting a UTF-8 sequence in two, and
// the count of bytes left out.
std::string shortened(std::string text, bool moreUnread) {
  if (text.size() <= kShownErrorText && !moreUnread) return text;
  const size_t cut = utf8Prefix(text, kShownErrorText).size();
  const size_t leftOut = text.size() - cut;
  text.resize(cut);
  if (moreUnread) return text + fmt::format(" ... (more than {} more bytes)", leftOut);
  return text + fmt::format(" ... ({} more bytes)", leftOut);
}

}  // namespace

std::string InfluxError::text() const {
  if (cause) return shortened(cause->message(), false);
  if (code.empty() || message.empty()) return fmt::format("Unexpected status code {}", statusCode);
  return shortened(code + ": " + message, bodyCut);
}

Error InfluxError::toError() const { return Error(text(), kind); }

InfluxError makeInfluxError(const HttpAnswer& answer) {
  InfluxError error;
  error.statusCode = answer.statusCode;
  if (answer.statusCode == 413) error.kind = WriteError::tooLarge;
  error.bodyCut = answer.bodyCut;
  if (isJsonMediaType(answer.header("Content-Type"))) {
    if (Status decoded = readErrorObject(answer.body, error.code, error.message); !decoded) {
      // A body cut short by a failed read shows as a decoding error; the read
      // failure is the better explanation.
      error.cause = answer.bodyError ? *answer.bodyError : decoded.error();
    } else {
      if (isLineRefusal(answer.statusCode, error.code, error.message)) {
        error.kind = WriteError::linesRefused;
      }
    }
  } else {
    error.code = answer.statusText;
    error.message = answer.body;
    error.cause = answer.bodyError;
  }
  if (error.code.empty() && error.message.empty()) {
    if (answer.statusCode == 429) {
      error.code = "too many requests";
      error.message = "exceeded rate limit";
    } else if (answer.statusCode == 503) {
      error.code = "unavailable";
      error.message = "service temporarily unavailable";
    } else {
      error.code = answer.statusText;
      error.message = std::string(answer.header("X-Influxdb-Error"));
    }
  }
  return error;
}

}  // namespace quillmar
