#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "modbus/modbus_frame.h"

namespace quillmar::busgw {

// A request taken from the broker, waiting for its line.
struct LineRequest {
  using Clock = std::chrono::steady_clock;

  uint8_t slave = 0;
  Frame frame;                         // the 8 bytes, CRC included
  Clock::time_point received;          // when the broker delivered it
  std::optional<int64_t> incarnation;  // the requester's number for it, if any
};

// The requests of one line in arrival order, at most `capacity` of them. Filled
// by the broker connection's message callback, emptied by the line's service.
class RequestQueue {
 public:
  explicit RequestQueue(std::size_t capacity) : capacity_(capacity) {}

  // Appends the request; when the queue was full, the oldest waiting request
  // makes room and is returned.
  std::optional<LineRequest> push(LineRequest request);

  // The oldest request, waiting for one at most `idle`; none when `idle` passes
  // or a stop is requested first.
  std::optional<LineRequest> pop(std::stop_token stop, std::chrono::milliseconds idle);

  // The oldest request, if one is waiting.
  std::optional<LineRequest> tryPop();

  // Everything waiting, oldest first, leaving the queue empty.
  std::vector<LineRequest> takeAll();

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any added_;
  std::deque<LineRequest> waiting_;
};

}  // namespace quillmar::busgw
