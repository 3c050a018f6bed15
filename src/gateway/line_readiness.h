#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace quillmar::busgw {

// When the gateway could next put a request on one of its lines. While every
// line is in a transaction, reopening its device or waiting out its quiet
// time, a request that comes can go out no sooner than the first of those
// quiet times ends: the broker connection is held until then
// (mqtt::Client::holdReadsUntil). A requester that asks again as soon as it
// has its answer then wakes the gateway once per request fewer: its request
// is read when it can go out. A request read after a hold counts as having
// come when the hold began: a hold is never longer than half the shortest wait
// a request of any line may have before it goes out, so a request for the
// line whose quiet time ends the hold is still in time when it is read; one
// queued behind others may be dropped up to one hold early, never sent too
// late. A hold in force is never made longer. All on the executor of the lines.
class LineReadiness {
 public:
  using Clock = std::chrono::steady_clock;
  using Hold = std::function<void(Clock::time_point until)>;

  // `hold(until)` holds the broker connection's reads until then, and ends
  // the hold when `until` has come. `shortestWait`: the shortest time a
  // request of any line may wait before it goes out.
  LineReadiness(std::size_t lines, Clock::duration shortestWait, Hold hold);

  // Line `line` waits for a request and can send none before `quietUntil`.
  void waiting(std::size_t line, Clock::time_point quietUntil, Clock::time_point now);
  // Line `line` is in a transaction or reopening its device: when it can
  // take the next request is not known.
  void busy(std::size_t line, Clock::time_point now);

 private:
  void update(Clock::time_point now);

  Clock::duration longestHold_;
  Hold hold_;
  std::vector<std::optional<Clock::time_point>> sendableFrom_;  // none while busy
  std::optional<Clock::time_point> heldUntil_;
};

// A line's place in its gateway's LineReadiness; a line that has none holds nothing.
struct ReadinessSeat {
  LineReadiness* readiness = nullptr;
  std::size_t line = 0;
};

}  // namespace quillmar::busgw
