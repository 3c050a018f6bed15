// The register values of a simulated SDM630 meter.
#include "simulated_meter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

namespace gatewaysim {

namespace {

constexpr double kPi = std::numbers::pi;
// Demand values follow power and current with this time constant, in seconds.
constexpr double kDemandTimeConstant = 60.0;

double degrees(double radians) { return radians * 180.0 / kPi; }

}  // namespace

SimulatedMeter::SimulatedMeter(uint8_t slave, Clock::time_point start)
    : slave_(slave), start_(start), last_(start), random_(slave) {
  // Each meter starts with counters of its own, as a meter that has been in use.
  for (std::size_t p = 0; p < 3; ++p) importKWh_[p] = 400.0 + 37.5 * slave + 11.0 * p;
  reactiveKVArh_ = 50.0 + 3.0 * slave;
  apparentKVAh_ = 1300.0 + 120.0 * slave;
  ampHours_ = 5600.0 + 500.0 * slave;
  update(start);
}

double SimulatedMeter::wave(double seconds, double period, double phase) const {
  return std::sin(2 * kPi * seconds / period + phase + slave_);
}

void SimulatedMeter::set(uint16_t address, double value) {
  values_[address / 2] = static_cast<float>(value);
}

void SimulatedMeter::update(Clock::time_point now) {
  double elapsed = std::chrono::duration<double>(now - start_).count();
  double dtSeconds = std::max(0.0, std::chrono::duration<double>(now - last_).count());
  double dtHours = dtSeconds / 3600.0;
  last_ = std::max(last_, now);
  double demandWeight = fresh_ ? 1.0 : 1.0 - std::exp(-dtSeconds / kDemandTimeConstant);
  fresh_ = false;

  double totalP = 0, totalS = 0, totalQ = 0, sumU = 0, sumI = 0;
  for (int p = 0; p < 3; ++p) {
    double phase = 2 * kPi * p / 3;
    double u = 230.0 + 2.0 * wave(elapsed, 600, phase) + 0.3 * noise_(random_);
    // A load that drifts for the whole site, plus one that moves between phases.
    double load = 10.0 + 3.0 * wave(elapsed, 900, 0);
    double i =
        std::clamp(load + 6.0 * wave(elapsed, 300, phase) + 0.2 * noise_(random_), 0.0, 20.0);
    double pf = std::clamp(0.95 + 0.045 * wave(elapsed, 450, phase), 0.9, 1.0);
    double s = u * i;
    double activePower = s * pf;
    double q = std::sqrt(std::max(0.0, s * s - activePower * activePower));

    importKWh_[p] += activePower / 1000.0 * dtHours;
    currentDemand_[p] += (i - currentDemand_[p]) * demandWeight;
    maxCurrentDemand_[p] = std::max(maxCurrentDemand_[p], currentDemand_[p]);

    set(0 + 2 * p, u);
    set(6 + 2 * p, i);
    set(12 + 2 * p, activePower);
    set(18 + 2 * p, s);
    set(24 + 2 * p, q);
    set(30 + 2 * p, pf);
    set(36 + 2 * p, degrees(std::acos(pf)));
    set(100 + 2 * p, currentDemand_[p]);
    set(106 + 2 * p, maxCurrentDemand_[p]);
    set(226 + 2 * p, importKWh_[p]);
    set(238 + 2 * p, importKWh_[p]);  // total = import, nothing is exported
    totalP += activePower;
    totalS += s;
    totalQ += q;
    sumU += u;
    sumI += i;
  }

  reactiveKVArh_ += totalQ / 1000.0 * dtHours;
  apparentKVAh_ += totalS / 1000.0 * dtHours;
  ampHours_ += sumI * dtHours;
  powerDemand_ += (totalP - powerDemand_) * demandWeight;
  vaDemand_ += (totalS - vaDemand_) * demandWeight;
  maxPowerDemand_ = std::max(maxPowerDemand_, powerDemand_);
  maxVaDemand_ = std::max(maxVaDemand_, vaDemand_);
  double totalPf = totalS > 0 ? totalP / totalS : 1.0;
  double importTotal = importKWh_[0] + importKWh_[1] + importKWh_[2];

  set(42, sumU / 3);
  set(44, sumI / 3);
  set(46, sumI);
  set(48, totalP);
  set(50, totalS);
  set(52, totalQ);
  set(54, totalPf);
  set(56, degrees(std::acos(std::clamp(totalPf, -1.0, 1.0))));
  set(58, 50.0 + 0.03 * wave(elapsed, 120, 0) + 0.005 * noise_(random_));
  set(60, importTotal);
  set(72, importTotal);
  set(76, apparentKVAh_);
  set(78, ampHours_);
  set(80, powerDemand_);
  set(84, vaDemand_);
  set(88, maxPowerDemand_);
  set(90, maxVaDemand_);
  set(200, importTotal);
  set(202, reactiveKVArh_);
  // Export counters (62, 74, 232-236) stay 0: the simulated site never feeds in.
}

float SimulatedMeter::value(uint16_t address) const {
  if (address % 2 != 0 || address / 2 >= kValueCount) return 0.0f;
  return values_[address / 2];
}

uint16_t SimulatedMeter::inputRegister(uint16_t address) const {
  uint32_t bits = std::bit_cast<uint32_t>(value(address & ~uint16_t{1}));
  return address % 2 == 0 ? static_cast<uint16_t>(bits >> 16) : static_cast<uint16_t>(bits);
}

}  // namespace gatewaysim
