#include "core/errors.h"

namespace quillmar {

Error::Error(std::string message, std::error_code code)
    : message_(std::move(message)), code_(code) {}

Error Error::wrap(std::string_view prefix, Error cause, std::error_code code) {
  Error outer(std::string(prefix) + ": " + cause.message(), code);
  outer.cause_ = std::make_shared<const Error>(std::move(cause));
  return outer;
}

bool Error::is(std::error_code code) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->code() && e->code() == code) return true;
  }
  return false;
}

}  // namespace quillmar
