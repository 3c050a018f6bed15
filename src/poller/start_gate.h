#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace quillmar {

// Holds the first request back until the first subscription has its outcome.
// Without it the poller's first PUBLISH can reach the broker before the
// on-connect callback's SUBSCRIBE, and a gateway that answers at once is routed
// before the subscription exists: the first cycle is lost. Opened once, by the
// first outcome (either way) or by a waiter whose bound has passed; it never
// closes again.
class StartGate {
 public:
  // Opens the gate and runs the callbacks given to whenOpen, on this thread.
  // Later calls do nothing.
  void open() {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mu_);
      if (open_) return;
      open_ = true;
      callbacks.swap(whenOpen_);
    }
    for (auto& callback : callbacks) callback();
  }

  bool isOpen() const {
    std::lock_guard lock(mu_);
    return open_;
  }

  // Runs `callback` once the gate is open: at once, on this thread, when it is
  // already, else on the thread that opens it. For waiters that must not block
  // (a coroutine on the network executor posts itself from here).
  void whenOpen(std::function<void()> callback) {
    {
      std::lock_guard lock(mu_);
      if (!open_) {
        whenOpen_.push_back(std::move(callback));
        return;
      }
    }
    callback();
  }

 private:
  mutable std::mutex mu_;
  bool open_ = false;
  std::vector<std::function<void()>> whenOpen_;
};

}  // namespace quillmar
