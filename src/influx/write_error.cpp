#include "influx/write_error.h"

#include <string>

namespace quillmar {

namespace {

class WriteErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "influx write"; }
  std::string message(int value) const override {
    switch (static_cast<WriteError>(value)) {
      case WriteError::unreachable:
        return "no connection to the store";
      case WriteError::noAnswer:
        return "no answer to the request";
      case WriteError::status:
        return "an answer outside 2xx";
      case WriteError::tooLarge:
        return "request too large";
      case WriteError::linesRefused:
        return "lines refused by the store";
    }
    return "unknown write error";
  }
};

}  // namespace

const std::error_category& writeErrorCategory() {
  static const WriteErrorCategory category;
  return category;
}

std::error_code make_error_code(WriteError error) {
  return {static_cast<int>(error), writeErrorCategory()};
}

}  // namespace quillmar
