#include "poller/heartbeat.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "core/stop_sleep.h"

namespace quillmar {

Heartbeat::Heartbeat(std::shared_ptr<const PollerProgress> progress,
                     std::chrono::nanoseconds period, std::function<void()> beat)
    : progress_(std::move(progress)),
      period_(period),
      beat_(std::move(beat)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

Heartbeat::~Heartbeat() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void Heartbeat::run(std::stop_token stop) {
  std::optional<uint64_t> stepsAtLastBeat;
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    uint64_t steps = progress_->steps();
    // Idle counts until its tick and one period more, time enough for the
    // executor to wake the poller; an executor that never does is wedged.
    std::optional<PollerProgress::Clock::time_point> idleUntil = progress_->idleUntil();
    // (Compared from now back: a tick of a very long interval is near the clock's end.)
    const bool idleInTime = idleUntil && std::chrono::steady_clock::now() - period_ <= *idleUntil;
    if (steps != stepsAtLastBeat || idleInTime) {
      beat_();
      stepsAtLastBeat = steps;
    }
    // A fixed schedule, so the time a beat takes does not stretch the period; after
    // a stall it restarts from now instead of catching up.
    next = std::max(next + period_, std::chrono::steady_clock::now());
    sleepUntil(stop, next);
  }
}

}  // namespace quillmar
