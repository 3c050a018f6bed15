#include "mqtt/detail/backoff.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

namespace quillmar::mqtt {

JitterSource uniformJitter(double spread) {
  auto generator = std::make_shared<std::mt19937_64>(std::random_device{}());
  std::uniform_real_distribution<double> factor(1.0 - spread, 1.0 + spread);
  return [generator, factor]() mutable { return factor(*generator); };
}

JitterSource noJitter() {
  return [] { return 1.0; };
}

std::chrono::milliseconds BackoffRecord::next(Clock::time_point now) {
  std::chrono::milliseconds wait;
  if (!hadEvent_ || now - lastEvent_ > lastTaken_ + 2 * params_.processingAllowance) {
    wait = params_.firstWait;
  } else if (lastWait_.count() == 0) {
    wait = params_.step;
  } else {
    wait = std::min(2 * lastWait_, params_.maxWait);
  }
  auto taken = std::chrono::milliseconds(
      std::llround(static_cast<double>(wait.count()) * std::max(0.0, jitter_())));
  hadEvent_ = true;
  lastWait_ = wait;
  lastTaken_ = taken;
  lastEvent_ = now;
  return taken;
}

ReconnectSchedule::ReconnectSchedule(Params params, JitterSource jitter)
    : lost_({.firstWait = std::chrono::milliseconds(0),
             .processingAllowance = params.lossAllowance,
             .step = params.step,
             .maxWait = params.maxWait},
            jitter),
      failed_({.firstWait = params.step,
               .processingAllowance = params.connectTimeout,
               .step = params.step,
               .maxWait = params.maxWait},
              jitter) {}

}  // namespace quillmar::mqtt
