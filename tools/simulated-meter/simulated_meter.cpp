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
  std::array<double, 3> volts{};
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

    set(0x00 + 2 * p, u);
    set(0x06 + 2 * p, i);
    set(0x0C + 2 * p, activePower);
    set(0x12 + 2 * p, s);
    set(0x18 + 2 * p, q);
    set(0x1E + 2 * p, pf);
    set(0x24 + 2 * p, degrees(std::acos(pf)));
    set(0xEA + 2 * p, 1.5 + 0.2 * wave(elapsed, 700, phase));  // voltage THD %
    set(0xF0 + 2 * p, 8.0 + 2.0 * wave(elapsed, 500, phase));  // current THD %
    set(0x102 + 2 * p, currentDemand_[p]);
    set(0x108 + 2 * p, maxCurrentDemand_[p]);
    set(0x15A + 2 * p, importKWh_[p]);
    set(0x166 + 2 * p, importKWh_[p]);  // total = import, nothing is exported
    set(0x16C + 2 * p, reactiveKVArh_ / 3);
    set(0x178 + 2 * p, reactiveKVArh_ / 3);
    volts[p] = u;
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
  // Phases 120 degrees apart: the line-to-line voltage of two phase voltages.
  double sumLineToLine = 0;
  for (int p = 0; p < 3; ++p) {
    double a = volts[p], b = volts[(p + 1) % 3];
    double lineToLine = std::sqrt(a * a + b * b + a * b);
    set(0xC8 + 2 * p, lineToLine);
    set(0x14E + 2 * p, 1.4 + 0.1 * wave(elapsed, 800, p));  // line-to-line THD %
    sumLineToLine += lineToLine;
  }

  set(0x2A, sumU / 3);
  set(0x2E, sumI / 3);
  set(0x30, sumI);
  set(0x34, totalP);
  set(0x38, totalS);
  set(0x3C, totalQ);
  set(0x3E, totalPf);
  set(0x42, degrees(std::acos(std::clamp(totalPf, -1.0, 1.0))));
  set(0x46, 50.0 + 0.03 * wave(elapsed, 120, 0) + 0.005 * noise_(random_));
  set(0x48, importTotal);
  set(0x4C, reactiveKVArh_);
  set(0x50, apparentKVAh_);
  set(0x52, ampHours_);
  set(0x54, powerDemand_);
  set(0x56, maxPowerDemand_);
  set(0x64, vaDemand_);
  set(0x66, maxVaDemand_);
  set(0xCE, sumLineToLine / 3);
  set(0xF8, 1.5);
  set(0xFA, 8.0);
  set(0x154, 1.4);
  set(0x156, importTotal);
  set(0x158, reactiveKVArh_);
  // Export counters (0x4A, 0x4E, 0x160-0x164, 0x172-0x176) and the neutral
  // current (0xE0, 0x68, 0x6A) stay 0: a balanced site that never feeds in.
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
