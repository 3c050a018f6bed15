#pragma once

#include <optional>
#include <string>

#include "core/errors.h"
#include "influx/http.h"

namespace quillmar {

// The kind tag of the Error that an unsuccessful InfluxDB answer becomes.
inline constexpr const char* kInfluxStatusError = "influx-status";

// An answer of the InfluxDB server with a status outside 200 to 299.
struct InfluxError {
  int statusCode = 0;
  std::string code;
  std::string message;
  std::optional<Error> cause;  // the body could not be read or decoded

  // The cause's text; else "Unexpected status code N" when the code or the
  // message is empty; else "code: message".
  std::string text() const;
  // As an error value tagged kInfluxStatusError.
  Error toError() const;
};

// Reads the code and the message of an unsuccessful answer: from a JSON body
// when the answer says it is JSON, else from its status text and plain body,
// with defaults for 429, 503 and answers that explain nothing.
InfluxError makeInfluxError(const HttpAnswer& answer);

}  // namespace quillmar
