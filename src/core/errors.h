#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace quillmar {

// An error is a value: a message text and, when one error was wrapped in another
// ("reading CA cert: %w"), the inner error, still reachable through cause().
// `code` is an optional value of its library's error enum (a std::error_code,
// as Beast's http::error), so that a caller can tell which error it was
// without comparing texts.
class Error {
 public:
  explicit Error(std::string message, std::error_code code = {});

  // The "prefix: %w" form: the text is prefix + ": " + cause's text.
  static Error wrap(std::string_view prefix, Error cause, std::error_code code = {});

  const std::string& message() const { return message_; }
  const std::error_code& code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps carries the code.
  bool is(std::error_code code) const;

 private:
  std::string message_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

// Either a value or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// Success, or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace quillmar
