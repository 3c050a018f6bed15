#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "modbus/modbus_frame.h"
#include "sim_options.h"
#include "simulated_meter.h"

namespace gatewaysim {

// What the bus gives back for one request frame.
struct BusAnswer {
  std::optional<quillmar::Frame> frame;  // none: nobody answers
  std::chrono::milliseconds delay{0};    // how long the meter takes to answer
  std::string summary;                   // what happened, for the log line
};

// One RS-485 segment with the simulated meters on it: every request frame is
// seen by all of them, and the meter whose slave address it carries answers, as
// on a real Modbus RTU bus. Not thread-safe; the caller serialises requests.
class Bus {
 public:
  Bus(const std::map<uint8_t, MeterSetup>& meters, SimulatedMeter::Clock::time_point start);

  BusAnswer handle(const quillmar::Frame& request, SimulatedMeter::Clock::time_point now);

 private:
  struct Meter {
    MeterSetup setup;
    SimulatedMeter registers;
  };
  std::map<uint8_t, Meter> meters_;
};

}  // namespace gatewaysim
