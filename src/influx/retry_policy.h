#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace quillmar {

// What became of one attempt to send a batch of buffered points.
struct SendOutcome {
  enum class Kind {
    stored,       // a 2xx answer
    unreachable,  // no connection to the store: refused, a name not found, a proxy or TLS failure
    noAnswer,     // the request was going out and no answer came: a time limit, a connection
                  // that ended mid-request
    status,       // an answer with a status outside 2xx
  };
  Kind kind = Kind::stored;
  int statusCode = 0;
  std::string_view retryAfter;  // the answer's Retry-After header, as it came
};

// The back-off between failed attempts. Tests shorten it.
struct RetryTimings {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds longest{60000};
  // A Retry-After beyond this is taken as this.
  std::chrono::milliseconds longestRetryAfter{std::chrono::hours(1)};
};

// The back-off reached so far: zero until an attempt failed, and again after a
// batch was stored.
struct RetryState {
  std::chrono::milliseconds lastDelay{0};
};

enum class SendAction {
  acknowledge,  // stored: the batch leaves the buffer
  retryLater,   // the batch stays at the head and is sent again after `delay`
  halveBatch,   // too large for the server: sent again at once, half as large (nextBatchLimit)
  splitBatch,   // the server refuses a line among these: send the first half (splitPoints) at
                // once, then the rest, until the point it refuses is sent alone
  dropBatch,    // the server refuses this one point for good: it leaves the buffer
};

struct SendDecision {
  SendAction action = SendAction::acknowledge;
  std::chrono::milliseconds delay{0};
  bool operator==(const SendDecision&) const = default;
};

// What to do after an attempt with `batchPoints` points. A pure function of
// its arguments; it updates `state` (the back-off doubles with each failure,
// from `first` to `longest`, and starts over after a stored batch). `now` is
// the wall clock, for a Retry-After given as a date.
SendDecision decideAfter(const SendOutcome& outcome, std::size_t batchPoints, RetryState& state,
                         const RetryTimings& timings, std::chrono::system_clock::time_point now);

// The most points the next request may hold, after an attempt with
// `batchPoints` points while `limit` were allowed: half of `batchPoints` after
// a 413 or after a request that got no answer (on a link too slow to carry it
// within the time limit it never will), twice `limit` (up to `largest`) after
// a stored one, and `limit` after anything else, which says nothing about
// size. At least 1.
std::size_t nextBatchLimit(const SendOutcome& outcome, std::size_t batchPoints, std::size_t limit,
                           std::size_t largest);

// How many points of a refused batch of `batchPoints` go first: half, rounded
// up, so that the rest is never larger and goes whole.
std::size_t splitPoints(std::size_t batchPoints);

// A Retry-After value (delay-seconds or an HTTP date) as a delay from `now`;
// nullopt when it is neither. A date in the past is a delay of zero.
std::optional<std::chrono::milliseconds> parseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now);

}  // namespace quillmar
