#include "mqtt/detail/backoff.h"

#include <algorithm>

namespace quillmar::mqtt {

std::chrono::milliseconds BackoffRecord::next(Clock::time_point now) {
  std::chrono::milliseconds wait;
  if (!hadEvent_ || now - lastEvent_ > lastWait_ + 2 * params_.processingAllowance) {
    wait = params_.firstWait;
  } else if (lastWait_.count() == 0) {
    wait = params_.step;
  } else {
    wait = std::min(2 * lastWait_, params_.maxWait);
  }
  hadEvent_ = true;
  lastWait_ = wait;
  lastEvent_ = now;
  return wait;
}

}  // namespace quillmar::mqtt
