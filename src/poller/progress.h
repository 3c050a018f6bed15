#pragma once

#include <atomic>
#include <cstdint>

namespace quillmar {

// How far the poller has got, read by another thread to tell a working poller
// from a wedged one. Every step the poller takes is bounded in time (a publish, a
// wait for an answer, a write), and the counter moves after each; between cycles
// the poller is idle, waiting for its next tick, which may be long.
class PollerProgress {
 public:
  void step() { steps_.fetch_add(1, std::memory_order_relaxed); }
  void setIdle(bool idle) { idle_.store(idle, std::memory_order_relaxed); }

  uint64_t steps() const { return steps_.load(std::memory_order_relaxed); }
  bool idle() const { return idle_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> steps_{0};
  std::atomic<bool> idle_{false};
};

}  // namespace quillmar
