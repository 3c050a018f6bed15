#include "core/errors.h"

namespace quillmar {

Error::Error(std::string message, std::string kind)
    : message_(std::move(message)), kind_(std::move(kind)) {}

Error::Error(std::string message, std::error_code code)
    : message_(std::move(message)), code_(code) {}

Error Error::wrap(std::string_view prefix, Error cause, std::string kind) {
  Error outer(std::string(prefix) + ": " + cause.message(), std::move(kind));
  outer.cause_ = std::make_shared<const Error>(std::move(cause));
  return outer;
}

bool Error::is(std::string_view kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (!e->kind().empty() && e->kind() == kind) return true;
  }
  return false;
}

bool Error::is(std::error_code code) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->code() && e->code() == code) return true;
  }
  return false;
}

}  // namespace quillmar
