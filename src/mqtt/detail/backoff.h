#pragma once

#include <chrono>

namespace quillmar::mqtt {

// One back-off record of the reconnection schedule. At each event of its kind
// it yields the wait before going on: the first wait for the first event, and
// again when the previous event lies more than the last wait plus twice the
// processing allowance back; otherwise 1 step after a wait of 0, else twice the
// last wait, never more than the cap. Pure arithmetic: the caller passes the
// time of the event.
class BackoffRecord {
 public:
  using Clock = std::chrono::steady_clock;

  struct Params {
    std::chrono::milliseconds firstWait;
    std::chrono::milliseconds processingAllowance;
    std::chrono::milliseconds step{1000};  // the wait after a wait of 0
    std::chrono::milliseconds maxWait{600'000};
  };

  explicit BackoffRecord(Params params) : params_(params) {}

  std::chrono::milliseconds next(Clock::time_point now);

 private:
  Params params_;
  bool hadEvent_ = false;
  std::chrono::milliseconds lastWait_{0};
  Clock::time_point lastEvent_{};
};

}  // namespace quillmar::mqtt
