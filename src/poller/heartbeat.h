#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "poller/progress.h"

namespace quillmar {

// The liveness heartbeat of the service: on a thread of its own it looks at the
// poller every `period` and calls `beat` when the poller has taken a step since
// the last beat or is idle between cycles, up to one period past the tick that
// ends the idle time (and once at once, on start). Each step
// of the poller is bounded in time, so a poller that neither moves nor idles for
// longer than its longest step is wedged, and the beats stop. The watchdog that
// consumes them must allow the longest step plus one period.
class Heartbeat {
 public:
  Heartbeat(std::shared_ptr<const PollerProgress> progress, std::chrono::nanoseconds period,
            std::function<void()> beat);
  ~Heartbeat();  // stops the thread and waits for it
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

 private:
  void run(std::stop_token stop);

  std::shared_ptr<const PollerProgress> progress_;
  std::chrono::nanoseconds period_;
  std::function<void()> beat_;
  std::jthread thread_;  // last: starts once the fields it reads are set
};

}  // namespace quillmar
