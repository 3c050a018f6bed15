#pragma once

#include <system_error>

namespace quillmar::busgw {

// The ways a transaction on a serial line fails that its caller tells apart
// (the line's server: whether to log an unanswered request, drop it as too
// late, or reopen the device). A Transaction carries one as its failure.
enum class LineError {
  // No frame that answers the request came within the response time-out.
  noAnswer = 1,
  // The device failed (the transaction's detail says how): the line must be
  // reopened.
  lineLost,
  // The line was still not quiet at the latest moment to send: nothing was sent.
  tooLate,
};

const std::error_category& lineErrorCategory();
std::error_code make_error_code(LineError error);

}  // namespace quillmar::busgw

template <>
struct std::is_error_code_enum<quillmar::busgw::LineError> : std::true_type {};
