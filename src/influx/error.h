#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/errors.h"
#include "influx/http.h"
#include "influx/write_error.h"

namespace quillmar {

// How much of an error answer's text reaches the error (and the log line).
inline constexpr std::size_t kShownErrorText = 1024;

// An answer of the InfluxDB server with a status outside 200 to 299.
struct InfluxError {
  int statusCode = 0;
  std::string code;
  std::string message;
  std::optional<Error> cause;  // the body could not be read or decoded
  bool bodyCut = false;        // the body was longer than what was read of it
  // tooLarge for a 413; linesRefused for InfluxDB's own refusal of lines in
  // the request, told by its JSON error body: a 400 that could not parse a
  // line (the message quotes it) or took part of the points ("partial
  // write"), or a 422 for points it will never take; status for anything
  // else, a 400 or 422 too (a proxy's HTML page, a request the store cannot
  // place says nothing about the lines).
  WriteError kind = WriteError::status;

  // The cause's text; else "Unexpected status code N" when the code or the
  // message is empty; else "code: message". A text longer than kShownErrorText
  // bytes is cut there and says how much was left out: it ends up in one log
  // line, and a broken server or proxy may answer with megabytes.
  std::string text() const;
  // As an error value with `kind` as its code.
  Error toError() const;
};

// Reads the code and the message of an unsuccessful answer: from a JSON body
// when the answer says it is JSON, else from its status text and plain body,
// with defaults for 429, 503 and answers that explain nothing.
InfluxError makeInfluxError(const HttpAnswer& answer);

}  // namespace quillmar
