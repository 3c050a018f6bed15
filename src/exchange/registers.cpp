#include "exchange/registers.h"

#include <fmt/format.h>

namespace quillmar {

const std::map<uint16_t, regInfo> sdm630 = {
    {0, {"L1 Voltage", "V"}},
    {2, {"L2 Voltage", "V"}},
    {4, {"L3 Voltage", "V"}},
    {6, {"L1 Current", "A"}},
    {8, {"L2 Current", "A"}},
    {10, {"L3 Current", "A"}},
    {12, {"L1 Active Power", "W"}},
    {14, {"L2 Active Power", "W"}},
    {16, {"L3 Active Power", "W"}},
    {18, {"L1 Apparent Power", "VA"}},
    {20, {"L2 Apparent Power", "VA"}},
    {22, {"L3 Apparent Power", "VA"}},
    {24, {"L1 Reactive Power", "VAr"}},
    {26, {"L2 Reactive Power", "VAr"}},
    {28, {"L3 Reactive Power", "VAr"}},
    {30, {"L1 Power Factor", ""}},
    {32, {"L2 Power Factor", ""}},
    {34, {"L3 Power Factor", ""}},
    {36, {"L1 Phase Angle", "deg"}},
    {38, {"L2 Phase Angle", "deg"}},
    {40, {"L3 Phase Angle", "deg"}},
    {42, {"Average Voltage L-N", "V"}},
    {44, {"Average Current", "A"}},
    {46, {"Sum of Currents", "A"}},
    {48, {"Total Active Power", "W"}},
    {50, {"Total Apparent Power", "VA"}},
    {52, {"Total Reactive Power", "VAr"}},
    {54, {"Total Power Factor", ""}},
    {56, {"Total Phase Angle", "deg"}},
    {58, {"Frequency", "Hz"}},
    {60, {"Total Import Active Energy", "kWh"}},
    {62, {"Total Export Active Energy", "kWh"}},
    {72, {"Total Import Energy", "kWh"}},
    {74, {"Total Export Energy", "kWh"}},
    {76, {"Total VAh", "kVAh"}},
    {78, {"Ah", "Ah"}},
    {80, {"Total System Power Demand", "W"}},
    {84, {"Total System VA Demand", "VA"}},
    {88, {"Max Total System Power Demand", "W"}},
    {90, {"Max Total System VA Demand", "VA"}},
    {100, {"Current Demand L1", "A"}},
    {102, {"Current Demand L2", "A"}},
    {104, {"Current Demand L3", "A"}},
    {106, {"Max Current Demand L1", "A"}},
    {108, {"Max Current Demand L2", "A"}},
    {110, {"Max Current Demand L3", "A"}},
    {200, {"Total Active Energy", "kWh"}},
    {202, {"Total Reactive Energy", "kVArh"}},
    {226, {"L1 Import Active Energy", "kWh"}},
    {228, {"L2 Import Active Energy", "kWh"}},
    {230, {"L3 Import Active Energy", "kWh"}},
    {232, {"L1 Export Active Energy", "kWh"}},
    {234, {"L2 Export Active Energy", "kWh"}},
    {236, {"L3 Export Active Energy", "kWh"}},
    {238, {"L1 Total Active Energy", "kWh"}},
    {240, {"L2 Total Active Energy", "kWh"}},
    {242, {"L3 Total Active Energy", "kWh"}},
};

LabelledValue labelAndScale(float raw, uint16_t addr, const RegisterIndex& regs) {
  if (auto configured = regs.find(addr); configured != regs.end()) {
    const Register& reg = configured->second;
    // A float times a float, kept in float: 1500 * 0.001f is 1.50000012f.
    float scaled = raw * reg.factorOrOne();
    return {reg.Name, reg.Unit, scaled};
  }
  if (auto builtIn = sdm630.find(addr); builtIn != sdm630.end()) {
    return {builtIn->second.Name, builtIn->second.Unit, raw};
  }
  return {fmt::format("reg:{}", addr), "", raw};
}

}  // namespace quillmar
