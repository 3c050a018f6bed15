#include "gateway/line_readiness.h"

#include <algorithm>

namespace quillmar::busgw {

LineReadiness::LineReadiness(std::size_t lines, Clock::duration shortestWait, Hold hold)
    : longestHold_(shortestWait / 2), hold_(std::move(hold)), sendableFrom_(lines) {}

void LineReadiness::waiting(std::size_t line, Clock::time_point quietUntil, Clock::time_point now) {
  sendableFrom_.at(line) = quietUntil;
  update(now);
}

void LineReadiness::busy(std::size_t line, Clock::time_point now) {
  sendableFrom_.at(line).reset();
  update(now);
}

void LineReadiness::update(Clock::time_point now) {
  std::optional<Clock::time_point> firstSendable;
  for (const auto& from : sendableFrom_) {
    if (from && (!firstSendable || *from < *firstSendable)) firstSendable = from;
  }
  // A line that can send now wants its requests now; with every line busy
  // the moment one can take a request is not known.
  if (!firstSendable || *firstSendable <= now) {
    if (heldUntil_ && *heldUntil_ > now) hold_(now);
    heldUntil_.reset();
    return;
  }
  if (heldUntil_ && *heldUntil_ > now) {
    if (*firstSendable < *heldUntil_) {
      hold_(*firstSendable);
      heldUntil_ = firstSendable;
    }
    return;
  }
  heldUntil_.reset();
  if (*firstSendable - now > longestHold_) return;
  hold_(*firstSendable);
  heldUntil_ = firstSendable;
}

}  // namespace quillmar::busgw
