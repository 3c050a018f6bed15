#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "bus.h"
#include "sim_options.h"

namespace gatewaysim {

// The MQTT side of the bus gateway: takes a request envelope from
// PREFIX/SEGMENT/SLAVE, puts its frame on the bus and hands the answer, in an
// envelope of the same shape, to `publish` for PREFIX/SEGMENT/rx/0xSS. Logs one
// line per message.
class Gateway {
 public:
  using Clock = SimulatedMeter::Clock;
  using Publish =
      std::function<void(Clock::time_point due, std::string topic, std::string payload)>;

  Gateway(const SimOptions& options, Publish publish, Clock::time_point start = Clock::now());

  void onMessage(std::string_view topic, std::string_view payload);

 private:
  std::string prefix_;
  Publish publish_;
  Clock::time_point start_;
  std::mutex mu_;  // guards bus_ and lastAnswerNumber_
  Bus bus_;
  int64_t lastAnswerNumber_ = 0;
};

}  // namespace gatewaysim
