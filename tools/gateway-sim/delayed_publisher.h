#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace gatewaysim {

// Publishes messages at their due time from a thread of its own, so a slow meter
// never holds up the MQTT client's delivery of the next request. Messages with
// the same due time go out in the order they were added.
class DelayedPublisher {
 public:
  using Clock = std::chrono::steady_clock;
  using Send = std::function<void(const std::string& topic, const std::string& payload)>;

  explicit DelayedPublisher(Send send);
  ~DelayedPublisher();  // drops what is not yet due

  void add(Clock::time_point due, std::string topic, std::string payload);

 private:
  void run(std::stop_token stop);

  Send send_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::multimap<Clock::time_point, std::pair<std::string, std::string>> queue_;
  std::jthread thread_;
};

}  // namespace gatewaysim
