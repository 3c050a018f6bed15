#include "mqtt/token.h"

#include "mqtt/client_error.h"

namespace quillmar::mqtt {

std::optional<Error> Token::refuseWaitOnCompletingThread() const {
  if (completingThread_ == std::thread::id() || completingThread_ != std::this_thread::get_id()) {
    return std::nullopt;
  }
  return Error("waiting on the client's own network thread, which would never complete it",
               ClientError::wouldBlock);
}

std::optional<Error> Token::wait() {
  std::unique_lock lock(mu_);
  if (!done_) {
    if (auto refused = refuseWaitOnCompletingThread()) return refused;
  }
  done_cv_.wait(lock, [&] { return done_; });
  return error_;
}

WaitResult Token::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!done_) {
    if (auto refused = refuseWaitOnCompletingThread()) return {false, refused};
  }
  if (!done_cv_.wait_for(lock, timeout, [&] { return done_; })) return {};
  return {true, error_};
}

std::optional<Error> Token::error() const {
  std::lock_guard lock(mu_);
  if (!done_) return Error("operation not completed yet", ClientError::pending);
  return error_;
}

bool Token::done() const {
  std::lock_guard lock(mu_);
  return done_;
}

void Token::whenDone(std::function<void(const std::optional<Error>&)> callback) {
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      whenDone_ = std::move(callback);
      return;
    }
  }
  // error_ no longer changes once done_.
  callback(error_);
}

void Token::complete(std::optional<Error> error) {
  std::function<void(const std::optional<Error>&)> callback;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    error_ = std::move(error);
    callback = std::move(whenDone_);
  }
  // Woken after unlocking, so a waiter does not wake only to wait for the lock.
  done_cv_.notify_all();
  if (callback) callback(error_);
}

}  // namespace quillmar::mqtt
