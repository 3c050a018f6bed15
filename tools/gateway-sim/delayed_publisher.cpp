#include "delayed_publisher.h"

namespace gatewaysim {

DelayedPublisher::DelayedPublisher(Send send)
    : send_(std::move(send)), thread_([this](std::stop_token stop) { run(stop); }) {}

DelayedPublisher::~DelayedPublisher() {
  thread_.request_stop();
  thread_.join();
}

void DelayedPublisher::add(Clock::time_point due, std::string topic, std::string payload) {
  {
    std::lock_guard lock(mu_);
    queue_.emplace(due, std::pair{std::move(topic), std::move(payload)});
  }
  changed_.notify_one();
}

void DelayedPublisher::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (queue_.empty()) {
      changed_.wait(lock, stop, [this] { return !queue_.empty(); });
      continue;
    }
    auto due = queue_.begin()->first;
    if (Clock::now() < due) {
      // Wakes early when something due sooner is added.
      changed_.wait_until(lock, stop, due, [this, due] { return queue_.begin()->first < due; });
      continue;
    }
    auto [topic, payload] = std::move(queue_.begin()->second);
    queue_.erase(queue_.begin());
    lock.unlock();
    send_(topic, payload);
    lock.lock();
  }
}

}  // namespace gatewaysim
