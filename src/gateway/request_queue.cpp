#include "gateway/request_queue.h"

namespace quillmar::busgw {

std::optional<LineRequest> RequestQueue::push(LineRequest request) {
  std::optional<LineRequest> pushedOut;
  {
    std::lock_guard lock(mu_);
    if (waiting_.size() >= capacity_) {
      pushedOut = std::move(waiting_.front());
      waiting_.pop_front();
    }
    waiting_.push_back(std::move(request));
  }
  added_.notify_one();
  return pushedOut;
}

std::optional<LineRequest> RequestQueue::pop(std::stop_token stop, std::chrono::milliseconds idle) {
  std::unique_lock lock(mu_);
  if (!added_.wait_for(lock, stop, idle, [this] { return !waiting_.empty(); })) {
    return std::nullopt;
  }
  LineRequest oldest = std::move(waiting_.front());
  waiting_.pop_front();
  return oldest;
}

std::optional<LineRequest> RequestQueue::tryPop() {
  std::lock_guard lock(mu_);
  if (waiting_.empty()) return std::nullopt;
  LineRequest oldest = std::move(waiting_.front());
  waiting_.pop_front();
  return oldest;
}

std::vector<LineRequest> RequestQueue::takeAll() {
  std::lock_guard lock(mu_);
  std::vector<LineRequest> all(std::make_move_iterator(waiting_.begin()),
                               std::make_move_iterator(waiting_.end()));
  waiting_.clear();
  return all;
}

}  // namespace quillmar::busgw
