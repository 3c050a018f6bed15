#pragma once

#include <system_error>

namespace quillmar {

// The kinds of failed writes to the store that callers tell apart (the write
// buffer: whether to send a request again later, smaller, split or not at
// all). An Error carries one as its code(); its text stays for people.
enum class WriteError {
  // No connection to the store: refused, a name not found, a proxy or TLS
  // failure. Nothing of the request went out.
  unreachable = 1,
  // The request had begun to go out (its sending or the wait for its answer
  // failed or ran out of time): its size may be why.
  noAnswer,
  // An answer with a status outside 2xx that none of the codes below names.
  status,
  // 413: the request is too large for the store.
  tooLarge,
  // The store's own refusal of lines in the request (InfluxError).
  linesRefused,
};

const std::error_category& writeErrorCategory();
std::error_code make_error_code(WriteError error);

}  // namespace quillmar

template <>
struct std::is_error_code_enum<quillmar::WriteError> : std::true_type {};
