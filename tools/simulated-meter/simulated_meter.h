#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <random>

namespace gatewaysim {

// The input registers of one simulated SDM630 three-phase meter, at the
// meter's own addresses. The readings
// move plausibly with time: voltages near 230 V with a little noise, currents
// between 0 and 20 A, powers that agree with them (P = U * I * pf), a power
// factor between 0.9 and 1, about 50 Hz, and energy counters that only grow,
// by power times time. Registers without a meaning read 0.
class SimulatedMeter {
 public:
  using Clock = std::chrono::steady_clock;

  SimulatedMeter(uint8_t slave, Clock::time_point start);

  // Registers 0 to the last register of the last value (0x17D).
  static constexpr uint16_t kRegisterCount = 0x17E;

  // Brings every value up to `now` (a time before the last update changes
  // nothing but the noise), then returns the 16-bit input register at `address`.
  void update(Clock::time_point now);
  uint16_t inputRegister(uint16_t address) const;
  // The 32-bit float that starts at an even register address (0 where none).
  float value(uint16_t address) const;

 private:
  // Every SDM630 value, at even addresses 0 to 0x17C; registers between the
  // values read 0, as the meter answers them.
  static constexpr std::size_t kValueCount = kRegisterCount / 2;

  void set(uint16_t address, double value);
  double wave(double seconds, double period, double phase) const;

  uint8_t slave_;
  Clock::time_point start_;
  Clock::time_point last_;
  bool fresh_ = true;  // demand values start at the first readings
  std::mt19937 random_;
  std::normal_distribution<double> noise_{0.0, 1.0};

  std::array<double, 3> importKWh_{};
  double reactiveKVArh_ = 0;
  double apparentKVAh_ = 0;
  double ampHours_ = 0;
  double powerDemand_ = 0, maxPowerDemand_ = 0;
  double vaDemand_ = 0, maxVaDemand_ = 0;
  std::array<double, 3> currentDemand_{}, maxCurrentDemand_{};

  std::array<float, kValueCount> values_{};
};

}  // namespace gatewaysim
