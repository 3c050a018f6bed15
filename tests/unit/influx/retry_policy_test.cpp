// The write buffer's decisions after each attempt, on a fake clock.
#include "influx/retry_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace quillmar {
namespace {

using namespace std::chrono_literals;

// 2026-01-01T00:00:00Z, a Thursday.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));

// An answer with this status, as the store's error makes it (makeInfluxError):
// a 413 is too large, any other a plain status.
SendOutcome answered(int status, std::string_view retryAfter = {}) {
  return SendOutcome{.failure = status == 413 ? WriteError::tooLarge : WriteError::status,
                     .retryAfter = retryAfter};
}
// The store's own refusal of lines in the request (its JSON error body to a
// 400 or 422).
SendOutcome refused(int status) {
  EXPECT_TRUE(status == 400 || status == 422);
  return SendOutcome{.failure = WriteError::linesRefused, .retryAfter = {}};
}
const SendOutcome kStored{.failure = {}, .retryAfter = {}};
const SendOutcome kNoAnswer{.failure = WriteError::noAnswer, .retryAfter = {}};
const SendOutcome kUnreachable{.failure = WriteError::unreachable, .retryAfter = {}};

SendDecision later(std::chrono::milliseconds delay) { return {SendAction::retryLater, delay}; }
const SendDecision kAcknowledge{SendAction::acknowledge, 0ms};
const SendDecision kDrop{SendAction::dropBatch, 0ms};
const SendDecision kHalve{SendAction::halveBatch, 0ms};
const SendDecision kSplit{SendAction::splitBatch, 0ms};

struct Step {
  SendOutcome outcome;
  std::size_t batchPoints;
  SendDecision expected;
};

struct Case {
  const char* label;
  std::vector<Step> steps;  // one after the other, sharing the back-off
};

TEST(RetryPolicy, DecidesRetrySplitOrDropAndKeepsTheBackOff) {
  const Case cases[] = {
      {"stored", {{kStored, 10, kAcknowledge}}},
      {"no answer backs off from 1 s, doubling to 60 s",
       {{kNoAnswer, 10, later(1s)},
        {kNoAnswer, 10, later(2s)},
        {kNoAnswer, 10, later(4s)},
        {kNoAnswer, 10, later(8s)},
        {kNoAnswer, 10, later(16s)},
        {kNoAnswer, 10, later(32s)},
        {kNoAnswer, 10, later(60s)},
        {kNoAnswer, 10, later(60s)}}},
      {"a connection that cannot be made backs off alike",
       {{kUnreachable, 10, later(1s)}, {kNoAnswer, 10, later(2s)}, {kUnreachable, 10, later(4s)}}},
      {"a stored batch starts the back-off over",
       {{kNoAnswer, 10, later(1s)},
        {answered(503), 10, later(2s)},
        {kStored, 10, kAcknowledge},
        {kNoAnswer, 10, later(1s)}}},
      {"429 and every 5xx are retried",
       {{answered(429), 1, later(1s)},
        {answered(500), 1, later(2s)},
        {answered(502), 1, later(4s)},
        {answered(504), 1, later(8s)}}},
      {"401, 403 and 404 are retried: the server can be mended meanwhile",
       {{answered(401), 1, later(1s)},
        {answered(403), 1, later(2s)},
        {answered(404), 1, later(4s)}}},
      {"a refusing 400 splits a batch, drops a single point, and the next goes at once",
       {{kNoAnswer, 5, later(1s)},
        {refused(400), 5, kSplit},
        {refused(400), 2, kSplit},
        {refused(400), 1, kDrop},
        {kNoAnswer, 5, later(1s)}}},
      {"a refusing 422 (points the store will never take) likewise",
       {{refused(422), 5, kSplit}, {refused(422), 1, kDrop}}},
      {"a 400 or 422 that refuses no line (a proxy's page) is retried, even for one point",
       {{answered(400), 5, later(1s)},
        {answered(400), 1, later(2s)},
        {answered(422), 1, later(4s)}}},
      {"413 halves the batch, and drops a single point",
       {{answered(413), 5000, kHalve}, {answered(413), 2, kHalve}, {answered(413), 1, kDrop}}},
      {"Retry-After in seconds is honoured",
       {{answered(503, "30"), 1, later(30s)}, {answered(503, " 3 "), 1, later(3s)}}},
      {"a Retry-After shorter than the back-off waits the back-off",
       {{kNoAnswer, 1, later(1s)}, {kNoAnswer, 1, later(2s)}, {answered(429, "1"), 1, later(4s)}}},
      {"Retry-After as a date",
       {{answered(503, "Thu, 01 Jan 2026 00:02:00 GMT"), 1, later(120s)},
        {answered(503, "Wed, 31 Dec 2025 23:00:00 GMT"), 1, later(2s)}}},
      {"Retry-After is honoured up to one hour",
       {{answered(503, "3600"), 1, later(3600s)},
        {answered(503, "86400"), 1, later(3600s)},
        {answered(503, "99999999999999999999999"), 1, later(3600s)}}},
      {"a Retry-After that is neither is ignored",
       {{answered(503, "soon"), 1, later(1s)}, {answered(503, "-5"), 1, later(2s)}}},
      {"Retry-After with a connection error cannot exist; with 2xx it is ignored",
       {{SendOutcome{.failure = {}, .retryAfter = "60"}, 1, kAcknowledge}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RetryState state;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      const SendDecision got =
          decideAfter(step.outcome, step.batchPoints, state, RetryTimings{}, kNow);
      EXPECT_EQ(got.action, step.expected.action) << "step " << i;
      EXPECT_EQ(got.delay, step.expected.delay) << "step " << i;
    }
  }
}

// How many points the next request may hold; the largest is 5000 here.
TEST(RetryPolicy, TooLargeRequestsHalveTheLimitAndStoredOnesDoubleItBack) {
  struct LimitCase {
    const char* label;
    SendOutcome outcome;
    std::size_t batchPoints;
    std::size_t limit;
    std::size_t expected;
  };
  const LimitCase cases[] = {
      {"no answer to a large request halves it", kNoAnswer, 5000, 5000, 2500},
      {"the halving goes by what was sent, not the limit", kNoAnswer, 7, 5000, 3},
      {"a 413 halves it", answered(413), 2500, 2500, 1250},
      {"one point without an answer is one point still", kNoAnswer, 1, 1, 1},
      {"a 413 for one point leaves it", answered(413), 1, 1, 1},
      {"stored doubles it", kStored, 3, 3, 6},
      {"stored grows it up to the largest", kStored, 3000, 3000, 5000},
      {"stored at the largest keeps it", kStored, 12, 5000, 5000},
      {"a connection that cannot be made says nothing of size", kUnreachable, 5000, 5000, 5000},
      {"503 says nothing of size", answered(503), 5000, 5000, 5000},
      {"429 says nothing of size", answered(429, "5"), 5000, 5000, 5000},
      {"401 says nothing of size", answered(401), 5000, 5000, 5000},
      {"500 says nothing of size", answered(500), 40, 40, 40},
  };
  for (const LimitCase& c : cases) {
    const BatchSizing after =
        nextBatchSizing(c.outcome, {c.batchPoints, false}, BatchSizing{.limit = c.limit}, 5000);
    EXPECT_EQ(after.limit, c.expected) << c.label;
  }
  EXPECT_EQ(nextBatchSizing(kStored, {1, false}, BatchSizing{.limit = 1}, 1).limit, 1u)
      << "a largest of one";
}

// A backlog far larger than any request over a link that carries at most
// `capacity` points within the time limit, before and after a store that
// hung for a while (every request without an answer). Once requests have
// settled, few fail (the size is looked for again when a ceiling runs out;
// doubling alone failed every other one), and they stay near what the link
// carries.
TEST(RetryPolicy, RequestsSettleBelowWhatTheLinkCarries) {
  constexpr std::size_t kLargest = 5000;
  // A buffer smaller than the largest request goes out whole while it is full.
  for (const std::size_t buffered : {std::numeric_limits<std::size_t>::max(), std::size_t{1000}}) {
    for (const std::size_t capacity : {1, 2, 3, 7, 300, 600, 2499, 2500, 4999}) {
      SCOPED_TRACE(::testing::Message() << "capacity " << capacity << ", buffered " << buffered);
      BatchSizing sizing{.limit = kLargest};
      const auto attempt = [&](bool storeHangs) {
        const std::size_t points = std::min(sizing.limit, buffered);
        const bool failed = storeHangs || points > capacity;
        sizing = nextBatchSizing(failed ? kNoAnswer : kStored, {points, points == buffered}, sizing,
                                 kLargest);
        return failed;
      };
      for (int phase = 0; phase < 2; ++phase) {
        for (int i = 0; i < 30; ++i) attempt(false);
        int failures = 0;
        for (int i = 0; i < 100; ++i) failures += attempt(false) ? 1 : 0;
        EXPECT_LE(failures, 20) << "phase " << phase;
        EXPECT_GE(sizing.limit * 2, std::min(capacity, buffered)) << "phase " << phase;
        for (int i = 0; i < 20; ++i) attempt(true);
      }
    }
  }
}

// The ceiling, step by step (the largest is 64): set only by a failure of a
// request larger than the stored one right before it and than every one
// stored in the catch-up, confirmed by a smaller stored one after it;
// forgotten once a stored request took everything buffered.
TEST(RetryPolicy, ACeilingHoldsBackGrowthUntilTheBacklogIsCaughtUp) {
  struct SizingStep {
    const char* label;
    SendOutcome outcome;
    SentBatch sent;
    std::size_t limit;  // after it
    std::size_t ceiling;
  };
  const SizingStep steps[] = {
      {"a catch-up starts too large", kNoAnswer, {64, false}, 32, 0},
      {"a failure after a failure", kNoAnswer, {32, false}, 16, 0},
      {"stored", kStored, {16, false}, 32, 0},
      {"grown past the link", kNoAnswer, {32, false}, 16, 0},
      {"the smaller one confirms it", kStored, {16, false}, 24, 32},
      {"grown past all stored, a 413", answered(413), {24, false}, 12, 32},
      {"confirmed: the ceiling comes down", kStored, {12, false}, 18, 24},
      {"growth stops at three quarters", kStored, {18, false}, 18, 24},
      {"a failure no larger than the stored one before it", answered(413), {18, false}, 9, 24},
      {"is no matter of size", kStored, {9, false}, 18, 24},
      {"nor one no larger than the largest stored", kNoAnswer, {18, false}, 9, 24},
      {"stored again", kStored, {9, false}, 18, 24},
      {"caught up", kStored, {5, true}, 36, 0},
      {"a new outage's first failure", kNoAnswer, {36, false}, 18, 0},
      {"an unrelated failure after it", kUnreachable, {18, false}, 18, 0},
      {"leaves nothing confirmed", kStored, {18, false}, 36, 0},
      {"a store that hangs", kNoAnswer, {36, false}, 18, 0},
      {"fails at every size", kNoAnswer, {18, false}, 9, 0},
      {"back", kStored, {9, false}, 18, 0},
      {"the whole buffer, grown past all stored", kNoAnswer, {20, true}, 10, 0},
      {"is a matter of size as well", kStored, {10, false}, 15, 20},
  };
  BatchSizing sizing{.limit = 64};
  for (const SizingStep& step : steps) {
    sizing = nextBatchSizing(step.outcome, step.sent, sizing, 64);
    EXPECT_EQ(sizing.limit, step.limit) << step.label;
    EXPECT_EQ(sizing.ceiling, step.ceiling) << step.label;
  }
}

// A link with no limit of size that loses requests for passing reasons
// (every other one: a round-robin proxy with one back-end hung; or every
// fourth): losses are no matter of size, and a ceiling they set runs out, so
// the backlog goes in requests of a fair size instead of ratcheting down to
// a point each. Halving and doubling alone store about half the largest a
// request.
TEST(RetryPolicy, PassingFailuresDoNotHoldRequestsDownForGood) {
  constexpr std::size_t kLargest = 5000;
  for (const int lostEvery : {2, 4}) {
    SCOPED_TRACE(lostEvery);
    BatchSizing sizing{.limit = kLargest};
    std::size_t storedPoints = 0;
    std::size_t storedRequests = 0;
    for (int attempt = 1; attempt <= 2000; ++attempt) {
      const std::size_t points = sizing.limit;
      const bool lost = attempt % lostEvery == 0;
      sizing = nextBatchSizing(lost ? kNoAnswer : kStored, {points, false}, sizing, kLargest);
      if (!lost && attempt > 200) {
        storedPoints += points;
        ++storedRequests;
      }
    }
    EXPECT_GE(storedPoints / storedRequests, kLargest / 8);
  }
}

// A ceiling lasts 16 stored requests from when it was set; then requests
// grow to the largest again (on a link that is truly this slow, the size is
// found anew at the cost of a failure or two).
TEST(RetryPolicy, ACeilingRunsOutAfterSixteenStoredRequests) {
  BatchSizing sizing{.limit = 32};
  sizing = nextBatchSizing(kStored, {32, false}, sizing, 64);
  sizing = nextBatchSizing(kNoAnswer, {64, false}, sizing, 64);
  sizing = nextBatchSizing(kStored, {32, false}, sizing, 64);
  ASSERT_EQ(sizing.ceiling, 64u);
  for (int stored = 2; stored < 16; ++stored) {
    sizing = nextBatchSizing(kStored, {sizing.limit, false}, sizing, 64);
  }
  EXPECT_EQ(sizing.ceiling, 64u);
  EXPECT_EQ(sizing.limit, 48u);
  sizing = nextBatchSizing(kStored, {sizing.limit, false}, sizing, 64);
  EXPECT_EQ(sizing.ceiling, 0u);
  EXPECT_EQ(sizing.limit, 64u);
}

TEST(RetryPolicy, ARefusedBatchSplitsSoThatTheRestIsNeverLarger) {
  EXPECT_EQ(splitPoints(2), 1u);
  EXPECT_EQ(splitPoints(3), 2u);
  EXPECT_EQ(splitPoints(5000), 2500u);
  EXPECT_EQ(splitPoints(5001), 2501u);
}

TEST(RetryPolicy, TimingsAreKnobs) {
  RetryState state;
  const RetryTimings fast{.first = 10ms, .longest = 25ms, .longestRetryAfter = 50ms};
  EXPECT_EQ(decideAfter(kNoAnswer, 1, state, fast, kNow), later(10ms));
  EXPECT_EQ(decideAfter(kNoAnswer, 1, state, fast, kNow), later(20ms));
  EXPECT_EQ(decideAfter(kNoAnswer, 1, state, fast, kNow), later(25ms));
  EXPECT_EQ(decideAfter(answered(503, "10"), 1, state, fast, kNow), later(50ms));
}

}  // namespace
}  // namespace quillmar
