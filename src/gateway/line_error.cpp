#include "gateway/line_error.h"

#include <string>

namespace quillmar::busgw {

namespace {

class LineErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "serial line"; }
  std::string message(int value) const override {
    switch (static_cast<LineError>(value)) {
      case LineError::noAnswer:
        return "no answer within the response time-out";
      case LineError::lineLost:
        return "the device failed";
      case LineError::tooLate:
        return "too late to send the request";
    }
    return "unknown serial line error";
  }
};

}  // namespace

const std::error_category& lineErrorCategory() {
  static const LineErrorCategory category;
  return category;
}

std::error_code make_error_code(LineError error) {
  return {static_cast<int>(error), lineErrorCategory()};
}

}  // namespace quillmar::busgw
