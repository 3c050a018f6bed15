#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace quillmar {

// A queue with room for exactly one value. The sender never blocks: a put into a
// full slot is refused. The receiver takes at most one value, waiting until it
// arrives, a deadline passes, or a stop is requested.
template <typename T>
class OneSlot {
 public:
  // Stores the value unless the slot already holds one. Never blocks.
  bool put(T value) {
    {
      std::lock_guard lock(mu_);
      if (value_.has_value()) return false;
      value_.emplace(std::move(value));
    }
    ready_.notify_all();
    return true;
  }

  enum class Outcome { value, timeout, cancelled };

  struct Taken {
    Outcome outcome;
    std::optional<T> value;
  };

  // Waits for the first of: a value, the deadline, a stop request.
  template <typename Clock, typename Duration>
  Taken take(std::stop_token stop, std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mu_);
    bool got = ready_.wait_until(lock, stop, deadline, [&] { return value_.has_value(); });
    if (got) {
      std::optional<T> out = std::move(value_);
      value_.reset();
      return {Outcome::value, std::move(out)};
    }
    if (stop.stop_requested()) return {Outcome::cancelled, std::nullopt};
    return {Outcome::timeout, std::nullopt};
  }

 private:
  std::mutex mu_;
  std::condition_variable_any ready_;
  std::optional<T> value_;
};

}  // namespace quillmar
