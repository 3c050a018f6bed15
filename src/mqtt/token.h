#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/errors.h"

namespace quillmar::mqtt {

// What a bounded wait saw: whether the outcome is known in time, and then its
// error (none on success). Tests as true when the outcome is known.
struct WaitResult {
  bool done = false;
  std::optional<Error> error;
  operator bool() const { return done; }  // NOLINT(google-explicit-constructor)
};

// Completion handle of connect, subscribe and publish.
class Token {
 public:
  Token() = default;
  // A token completed on `completingThread`: waiting on that thread could never
  // end, so there it fails at once instead.
  explicit Token(std::thread::id completingThread) : completingThread_(completingThread) {}

  // Blocks until the outcome is known; returns its error, none on success.
  std::optional<Error> wait();
  // Waits at most `timeout`.
  WaitResult waitFor(std::chrono::milliseconds timeout);
  // The error of the outcome, none on success; while pending, the error
  // "operation not completed yet" (code ClientError::pending).
  std::optional<Error> error() const;
  bool done() const;
  // Runs `callback` with the outcome once it is known: at once when it already
  // is, else on the thread that completes the token (the client's executor),
  // where it must not block.
  void whenDone(std::function<void(const std::optional<Error>&)> callback);

  // Used by the client: records the outcome once and wakes the waiters.
  void complete(std::optional<Error> error);

 private:
  std::optional<Error> refuseWaitOnCompletingThread() const;

  std::thread::id completingThread_;
  mutable std::mutex mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::optional<Error> error_;
  std::function<void(const std::optional<Error>&)> whenDone_;
};

using TokenPtr = std::shared_ptr<Token>;

}  // namespace quillmar::mqtt
