#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "modbus/modbus_frame.h"

namespace quillmar::busgw {

// A request taken from the broker, waiting for its line.
struct LineRequest {
  using Clock = std::chrono::steady_clock;

  uint8_t slave = 0;
  Frame frame;                           // the 8 bytes, CRC included
  Clock::time_point received;            // when it came from the broker
  std::optional<int64_t> requestNumber;  // the requester's number for it, if any
};

// The requests of one line in arrival order, at most `capacity` of them. Filled
// by the broker connection's message callback and emptied by the line's
// service, both on the broker connection's executor: one thread, no lock.
class RequestQueue {
 public:
  explicit RequestQueue(std::size_t capacity) : capacity_(capacity) {}

  // Appends the request; when the queue was full, the oldest waiting request
  // makes room and is returned.
  std::optional<LineRequest> push(LineRequest request);

  // The oldest request, if one is waiting.
  std::optional<LineRequest> pop();

  // Everything waiting, oldest first, leaving the queue empty.
  std::vector<LineRequest> takeAll();

 private:
  const std::size_t capacity_;
  std::deque<LineRequest> waiting_;
};

}  // namespace quillmar::busgw
