/*
 * Requests join at the back and leave from the front, which alone keeps arrival order.
 */
#include "gateway/request_queue.h"

namespace quillmar::busgw {

std::optional<LineRequest> RequestQueue::push(LineRequest request) {
  std::optional<LineRequest> pushedOut;
  // With capacity 2 and A, B waiting, pushing C returns A and leaves B, C.
  if (waiting_.size() >= capacity_) {
    pushedOut = std::move(waiting_.front());
    waiting_.pop_front();
  }
  waiting_.push_back(std::move(request));
  return pushedOut;
}

std::optional<LineRequest> RequestQueue::pop() {
  if (waiting_.empty()) return std::nullopt;
  LineRequest oldest = std::move(waiting_.front());
  waiting_.pop_front();
  return oldest;
}

std::vector<LineRequest> RequestQueue::takeAll() {
  std::vector<LineRequest> all(std::make_move_iterator(waiting_.begin()),
                               std::make_move_iterator(waiting_.end()));
  // The moves leave moved-from requests in the deque, which would still count towards capacity.
  waiting_.clear();
  return all;
}

}  // namespace quillmar::busgw
