#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <stop_token>

#include "poller/start_gate.h"

namespace quillmar {

// Waits on the executor until `deadline` unless ctx is cancelled first; false
// when cancelled.
boost::asio::awaitable<bool> sleepOnExecutorUntil(std::stop_token ctx,
                                                  std::chrono::steady_clock::time_point deadline);

// Waits on the executor until `gate` is open, `bound` has passed or ctx is
// cancelled, without holding the executor: the gate's opener (the on-connect
// callback's thread) and the cancellation end the wait by cancelling its timer
// there. True when the gate is open.
boost::asio::awaitable<bool> awaitOpen(StartGate& gate, std::stop_token ctx,
                                       std::chrono::nanoseconds bound);

}  // namespace quillmar
