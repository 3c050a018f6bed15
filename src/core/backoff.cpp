#include "core/backoff.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

namespace quillmar {

JitterSource uniformJitter(double spread) {
  auto generator = std::make_shared<std::mt19937_64>(std::random_device{}());
  std::uniform_real_distribution<double> factor(1.0 - spread, 1.0 + spread);
  return [generator, factor]() mutable { return factor(*generator); };
}

JitterSource noJitter() {
  return [] { return 1.0; };
}

std::chrono::milliseconds Backoff::next(Clock::time_point now) {
  const bool quietSince =
      params_.quietReset && now - lastAttempt_ > lastTaken_ + *params_.quietReset;
  std::chrono::milliseconds wait;
  if (!hadAttempt_ || quietSince) {
    wait = params_.start;
  } else if (lastWait_.count() == 0 && params_.step.count() > 0) {
    wait = params_.step;
  } else if (lastWait_ > params_.ceiling / params_.factor) {
    wait = params_.ceiling;  // also keeps the product from overflowing
  } else {
    wait = lastWait_ * params_.factor;
  }
  auto taken = std::chrono::milliseconds(
      std::llround(static_cast<double>(wait.count()) * std::max(0.0, jitter_())));
  hadAttempt_ = true;
  lastWait_ = wait;
  lastTaken_ = taken;
  lastAttempt_ = now;
  return taken;
}

}  // namespace quillmar
