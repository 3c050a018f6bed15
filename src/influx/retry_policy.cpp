#include "influx/retry_policy.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

#include "core/text.h"

namespace quillmar {

namespace {

using std::chrono::milliseconds;

bool isAllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool stored(const SendOutcome& outcome) { return !outcome.failure; }

// A failure that a later attempt can get past: the store is away, busy, or
// not set up yet (a token or a bucket can be fixed on the server while the
// board keeps reading), or a proxy in front of it answered for a moment.
// Everything but the store's own refusal of the lines themselves is kept
// rather than lost.
bool worthRetrying(const SendOutcome& outcome) {
  return outcome.failure != WriteError::linesRefused;
}

// What a request too large for the server or for the link comes to.
bool tooLarge(const SendOutcome& outcome) {
  return outcome.failure == WriteError::noAnswer || outcome.failure == WriteError::tooLarge;
}

// A request that fails for a passing reason looks the same as one too large
// for the link, and each such failure lowers the ceiling: without an end, a
// flaky link would ratchet requests down to a point each, too few to catch
// up. So a ceiling lasts this many stored requests from when it was first
// set, and the size is found anew from there (a failure or two on a link
// that is truly this slow).
constexpr std::size_t kCeilingLifetime = 16;

// Three quarters of the ceiling, rounded down, at least 1; `largest` without one.
std::size_t growthBound(std::size_t ceiling, std::size_t largest) {
  if (ceiling == 0) return largest;
  return std::max<std::size_t>(ceiling - (ceiling + 3) / 4, 1);
}

milliseconds nextBackoff(RetryState& state, const RetryTimings& timings) {
  if (!state.backoff)
    state.backoff.emplace(Backoff::Params{.start = timings.first, .ceiling = timings.longest});
  return state.backoff->next();
}

}  // namespace

std::optional<milliseconds> parseRetryAfter(std::string_view value,
                                            std::chrono::system_clock::time_point now) {
  value = trimmed(value);
  if (isAllDigits(value)) {
    uint64_t seconds = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // More seconds than fit are far beyond any cap.
    if (ec != std::errc() || seconds > uint64_t{1} << 40) return milliseconds::max();
    return milliseconds(static_cast<int64_t>(seconds) * 1000);
  }
  // The only date form a server may send: "Sun, 06 Nov 1994 08:49:37 GMT".
  const std::string text(value);
  tm parsed{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed);
  if (end == nullptr || *end != '\0') return std::nullopt;
  const auto at = std::chrono::system_clock::from_time_t(timegm(&parsed));
  if (at <= now) return milliseconds(0);
  return std::chrono::ceil<milliseconds>(at - now);
}

SendDecision decideAfter(const SendOutcome& outcome, std::size_t batchPoints, RetryState& state,
                         const RetryTimings& timings, std::chrono::system_clock::time_point now) {
  if (stored(outcome)) {
    state = RetryState{};
    return {SendAction::acknowledge, milliseconds(0)};
  }
  if (outcome.failure == WriteError::tooLarge) {
    // A single point too large for the server can never be taken.
    if (batchPoints <= 1) return {SendAction::dropBatch, milliseconds(0)};
    return {SendAction::halveBatch, milliseconds(0)};
  }
  if (!worthRetrying(outcome)) {
    // The server answered: it is there, so the next batch goes at once. It
    // stored nothing of a refused request, not even the lines it could take:
    // only a point refused alone is the one it cannot take.
    state = RetryState{};
    if (batchPoints > 1) return {SendAction::splitBatch, milliseconds(0)};
    return {SendAction::dropBatch, milliseconds(0)};
  }
  milliseconds delay = nextBackoff(state, timings);
  if (outcome.failure == WriteError::status && !outcome.retryAfter.empty()) {
    if (auto asked = parseRetryAfter(outcome.retryAfter, now)) {
      delay = std::max(delay, std::min(*asked, timings.longestRetryAfter));
    }
  }
  return {SendAction::retryLater, delay};
}

BatchSizing nextBatchSizing(const SendOutcome& outcome, const SentBatch& sent, BatchSizing sizing,
                            std::size_t largest) {
  if (stored(outcome)) {
    if (sizing.overshoot > 0) sizing.ceiling = sizing.overshoot;
    if (sent.tookAll) sizing.ceiling = 0;
    if (sizing.ceiling > 0 && ++sizing.storedUnderCeiling >= kCeilingLifetime) sizing.ceiling = 0;
    if (sizing.ceiling == 0) sizing.storedUnderCeiling = 0;
    sizing.largestStoredPoints =
        sent.tookAll ? 0 : std::max(sizing.largestStoredPoints, sent.points);
    const std::size_t doubled = sizing.limit >= largest / 2 ? largest : sizing.limit * 2;
    sizing.limit = std::min(doubled, growthBound(sizing.ceiling, largest));
    sizing.overshoot = 0;
    sizing.lastStoredPoints = sent.points;
    return sizing;
  }
  const bool failedForSize = tooLarge(outcome) && sent.points > 1;
  // Grown past the request stored just before, and past every request stored
  // in this catch-up: a request no larger failed for another reason, as a
  // store that hangs fails at every size, and a link that loses every other
  // request would otherwise lower the ceiling with each loss.
  const bool grewPastStored = sizing.lastStoredPoints > 0 &&
                              sent.points > sizing.lastStoredPoints &&
                              sent.points > sizing.largestStoredPoints;
  sizing.overshoot = failedForSize && grewPastStored ? sent.points : 0;
  sizing.lastStoredPoints = 0;
  if (failedForSize) sizing.limit = sent.points / 2;
  return sizing;
}

std::size_t splitPoints(std::size_t batchPoints) { return batchPoints / 2 + batchPoints % 2; }

}  // namespace quillmar
