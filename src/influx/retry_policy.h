#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/backoff.h"
#include "influx/write_error.h"

namespace quillmar {

// What became of one attempt to send a batch of buffered points.
struct SendOutcome {
  // None: stored (a 2xx answer). Otherwise a WriteError: unreachable, noAnswer
  // (a time limit, a connection that ended mid-request), or an answer outside
  // 2xx: tooLarge (413), linesRefused (the store's own refusal of a 400 or
  // 422; any other 400 or 422 is a plain status, and retried), status.
  std::error_code failure;
  std::string_view retryAfter;  // the answer's Retry-After header, as it came
};

// The back-off between failed attempts. Tests shorten it.
struct RetryTimings {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds longest{60000};
  // A Retry-After beyond this is taken as this.
  std::chrono::milliseconds longestRetryAfter{std::chrono::hours(1)};
};

// The back-off reached so far: none until an attempt failed, and again after a
// batch was stored.
struct RetryState {
  std::optional<Backoff> backoff;
};

enum class SendAction {
  acknowledge,  // stored: the batch leaves the buffer
  retryLater,   // the batch stays at the head and is sent again after `delay`
  halveBatch,   // too large for the server: sent again at once, half as large (nextBatchSizing)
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

// What an attempt held.
struct SentBatch {
  std::size_t points = 0;
  bool tookAll = false;  // everything that was buffered when it went out
};

// How large requests may grow, carried from one attempt to the next.
struct BatchSizing {
  std::size_t limit = 1;  // the most points the next request may hold
  // A size the link has been seen not to carry; growth stays below three
  // quarters of it. 0: none known.
  std::size_t ceiling = 0;
  // A request larger than the stored one right before it that failed for
  // its size; it becomes the ceiling if the smaller one after it is stored.
  std::size_t overshoot = 0;
  std::size_t lastStoredPoints = 0;  // the previous attempt's points if it was stored, else 0
  // The largest request stored since one took everything buffered.
  std::size_t largestStoredPoints = 0;
  // Stored requests since a ceiling was first set (not reset when it is
  // lowered): at 16 it is forgotten.
  std::size_t storedUnderCeiling = 0;
};

// The sizing after an attempt (a pure function of its arguments). A 413 or a
// request that got no answer (on a link too slow to carry it within the time
// limit it never will) sets the limit to half of what was sent; a stored
// request doubles it, up to `largest`; anything else says nothing about size.
//
// Doubling alone would cross a slow link's capacity after every stored
// request, and every other request of a catch-up would cost a whole time
// limit for nothing. So a failure that can only be the size sets a ceiling,
// and growth stops at three quarters of it (at least 1); each further such
// failure lowers it, and requests settle below what the link carries. It can
// only be the size when the request had grown past the one stored just
// before it and past every one stored in this catch-up, and the smaller one
// after it is stored: a store that hangs fails at every size, and a link that
// loses requests for passing reasons loses them at sizes it carried before.
// The ceiling is forgotten once a stored request took everything buffered
// (the next outage may find a better link) and 16 stored requests after it
// was set (a passing loss just as requests grow looks the same as a slow
// link, and must not hold a long catch-up down for good).
BatchSizing nextBatchSizing(const SendOutcome& outcome, const SentBatch& sent, BatchSizing sizing,
                            std::size_t largest);

// How many points of a refused batch of `batchPoints` go first: half, rounded
// up, so that the rest is never larger and goes whole.
std::size_t splitPoints(std::size_t batchPoints);

// A Retry-After value (delay-seconds or an HTTP date) as a delay from `now`;
// nullopt when it is neither. A date in the past is a delay of zero.
std::optional<std::chrono::milliseconds> parseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now);

}  // namespace quillmar
