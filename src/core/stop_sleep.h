#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace quillmar {

// Sleeps until `deadline` unless a stop is requested first, which ends the sleep
// at once. True when the deadline came, false when the stop did.
inline bool sleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  // Nothing notifies `wake`: only the stop or the deadline ends the wait.
  wake.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

inline bool sleepFor(std::stop_token stop, std::chrono::steady_clock::duration pause) {
  return sleepUntil(std::move(stop), std::chrono::steady_clock::now() + pause);
}

}  // namespace quillmar
