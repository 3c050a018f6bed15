#pragma once

#include <chrono>

namespace quillmar {

// An answer must reach the poller within this long of its request's publication,
// or the poller takes it for the answer to its next request. The poller waits
// this long; the gateway sends no request that could not be answered in time.
inline constexpr std::chrono::milliseconds kAnswerDeadline{2000};

}  // namespace quillmar
