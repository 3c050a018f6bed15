// The built-in register maps: each model's input registers (function 04) at
// the addresses its maker publishes, 0-based as they go into the frame. Every
// value is a big-endian IEEE-754 float in two registers. The README shows the
// same tables, and a test holds the two together.
#include "modbus/meter_maps.h"

#include <algorithm>
#include <array>

#include "core/text.h"

namespace quillmar {

// Eastron, "SDM630Modbus Smart Meter Modbus Protocol Implementation" V1.8,
// table 1.2.1 "SDM630Modbus Input Registers": at most 40 values a request.
const RegisterMap sdm630 = {
    {0x0000, {"L1 Voltage", "V"}},
    {0x0002, {"L2 Voltage", "V"}},
    {0x0004, {"L3 Voltage", "V"}},
    {0x0006, {"L1 Current", "A"}},
    {0x0008, {"L2 Current", "A"}},
    {0x000A, {"L3 Current", "A"}},
    {0x000C, {"L1 Active Power", "W"}},
    {0x000E, {"L2 Active Power", "W"}},
    {0x0010, {"L3 Active Power", "W"}},
    {0x0012, {"L1 Apparent Power", "VA"}},
    {0x0014, {"L2 Apparent Power", "VA"}},
    {0x0016, {"L3 Apparent Power", "VA"}},
    {0x0018, {"L1 Reactive Power", "VAr"}},
    {0x001A, {"L2 Reactive Power", "VAr"}},
    {0x001C, {"L3 Reactive Power", "VAr"}},
    {0x001E, {"L1 Power Factor", ""}},
    {0x0020, {"L2 Power Factor", ""}},
    {0x0022, {"L3 Power Factor", ""}},
    {0x0024, {"L1 Phase Angle", "deg"}},
    {0x0026, {"L2 Phase Angle", "deg"}},
    {0x0028, {"L3 Phase Angle", "deg"}},
    {0x002A, {"Average Voltage L-N", "V"}},
    {0x002E, {"Average Current", "A"}},
    {0x0030, {"Sum of Currents", "A"}},
    {0x0034, {"Total Active Power", "W"}},
    {0x0038, {"Total Apparent Power", "VA"}},
    {0x003C, {"Total Reactive Power", "VAr"}},
    {0x003E, {"Total Power Factor", ""}},
    {0x0042, {"Total Phase Angle", "deg"}},
    {0x0046, {"Frequency", "Hz"}},
    {0x0048, {"Total Import Active Energy", "kWh"}},
    {0x004A, {"Total Export Active Energy", "kWh"}},
    {0x004C, {"Total Import Reactive Energy", "kVArh"}},
    {0x004E, {"Total Export Reactive Energy", "kVArh"}},
    {0x0050, {"Total VAh", "kVAh"}},
    {0x0052, {"Ah", "Ah"}},
    {0x0054, {"Total System Power Demand", "W"}},
    {0x0056, {"Max Total System Power Demand", "W"}},
    {0x0064, {"Total System VA Demand", "VA"}},
    {0x0066, {"Max Total System VA Demand", "VA"}},
    {0x0068, {"Neutral Current Demand", "A"}},
    {0x006A, {"Max Neutral Current Demand", "A"}},
    {0x00C8, {"L1-L2 Voltage", "V"}},
    {0x00CA, {"L2-L3 Voltage", "V"}},
    {0x00CC, {"L3-L1 Voltage", "V"}},
    {0x00CE, {"Average Voltage L-L", "V"}},
    {0x00E0, {"Neutral Current", "A"}},
    {0x00EA, {"L1 Voltage THD", "%"}},
    {0x00EC, {"L2 Voltage THD", "%"}},
    {0x00EE, {"L3 Voltage THD", "%"}},
    {0x00F0, {"L1 Current THD", "%"}},
    {0x00F2, {"L2 Current THD", "%"}},
    {0x00F4, {"L3 Current THD", "%"}},
    {0x00F8, {"Average Voltage THD L-N", "%"}},
    {0x00FA, {"Average Current THD", "%"}},
    {0x0102, {"Current Demand L1", "A"}},
    {0x0104, {"Current Demand L2", "A"}},
    {0x0106, {"Current Demand L3", "A"}},
    {0x0108, {"Max Current Demand L1", "A"}},
    {0x010A, {"Max Current Demand L2", "A"}},
    {0x010C, {"Max Current Demand L3", "A"}},
    {0x014E, {"L1-L2 Voltage THD", "%"}},
    {0x0150, {"L2-L3 Voltage THD", "%"}},
    {0x0152, {"L3-L1 Voltage THD", "%"}},
    {0x0154, {"Average Voltage THD L-L", "%"}},
    {0x0156, {"Total Active Energy", "kWh"}},
    {0x0158, {"Total Reactive Energy", "kVArh"}},
    {0x015A, {"L1 Import Active Energy", "kWh"}},
    {0x015C, {"L2 Import Active Energy", "kWh"}},
    {0x015E, {"L3 Import Active Energy", "kWh"}},
    {0x0160, {"L1 Export Active Energy", "kWh"}},
    {0x0162, {"L2 Export Active Energy", "kWh"}},
    {0x0164, {"L3 Export Active Energy", "kWh"}},
    {0x0166, {"L1 Total Active Energy", "kWh"}},
    {0x0168, {"L2 Total Active Energy", "kWh"}},
    {0x016A, {"L3 Total Active Energy", "kWh"}},
    {0x016C, {"L1 Import Reactive Energy", "kVArh"}},
    {0x016E, {"L2 Import Reactive Energy", "kVArh"}},
    {0x0170, {"L3 Import Reactive Energy", "kVArh"}},
    {0x0172, {"L1 Export Reactive Energy", "kVArh"}},
    {0x0174, {"L2 Export Reactive Energy", "kVArh"}},
    {0x0176, {"L3 Export Reactive Energy", "kVArh"}},
    {0x0178, {"L1 Total Reactive Energy", "kVArh"}},
    {0x017A, {"L2 Total Reactive Energy", "kVArh"}},
    {0x017C, {"L3 Total Reactive Energy", "kVArh"}},
};

namespace {

// Eastron SDM72D-M user manual V1.5, part 3 "Modbus Protocol", input
// registers: at most 30 values a request.
const RegisterMap sdm72 = {
    {0x0000, {"L1 Voltage", "V"}},
    {0x0002, {"L2 Voltage", "V"}},
    {0x0004, {"L3 Voltage", "V"}},
    {0x0006, {"L1 Current", "A"}},
    {0x0008, {"L2 Current", "A"}},
    {0x000A, {"L3 Current", "A"}},
    {0x000C, {"L1 Active Power", "W"}},
    {0x000E, {"L2 Active Power", "W"}},
    {0x0010, {"L3 Active Power", "W"}},
    {0x0012, {"L1 Apparent Power", "VA"}},
    {0x0014, {"L2 Apparent Power", "VA"}},
    {0x0016, {"L3 Apparent Power", "VA"}},
    {0x0018, {"L1 Reactive Power", "VAr"}},
    {0x001A, {"L2 Reactive Power", "VAr"}},
    {0x001C, {"L3 Reactive Power", "VAr"}},
    {0x001E, {"L1 Power Factor", ""}},
    {0x0020, {"L2 Power Factor", ""}},
    {0x0022, {"L3 Power Factor", ""}},
    {0x002A, {"Average Voltage L-N", "V"}},
    {0x002E, {"Average Current", "A"}},
    {0x0030, {"Sum of Currents", "A"}},
    {0x0034, {"Total Active Power", "W"}},
    {0x0038, {"Total Apparent Power", "VA"}},
    {0x003C, {"Total Reactive Power", "VAr"}},
    {0x003E, {"Total Power Factor", ""}},
    {0x0046, {"Frequency", "Hz"}},
    {0x0048, {"Total Import Active Energy", "kWh"}},
    {0x004A, {"Total Export Active Energy", "kWh"}},
    {0x004C, {"Total Import Reactive Energy", "kVArh"}},
    {0x004E, {"Total Export Reactive Energy", "kVArh"}},
    {0x00C8, {"L1-L2 Voltage", "V"}},
    {0x00CA, {"L2-L3 Voltage", "V"}},
    {0x00CC, {"L3-L1 Voltage", "V"}},
    {0x00CE, {"Average Voltage L-L", "V"}},
    {0x00E0, {"Neutral Current", "A"}},
    {0x0156, {"Total Active Energy", "kWh"}},
    {0x0158, {"Total Reactive Energy", "kVArh"}},
    {0x0180, {"Resettable Total Active Energy", "kWh"}},
    {0x0184, {"Resettable Import Active Energy", "kWh"}},
    {0x0186, {"Resettable Export Active Energy", "kWh"}},
    {0x0500, {"Total Import Active Power", "W"}},
    {0x0502, {"Total Export Active Power", "W"}},
};

// The single-phase meters share one layout: Eastron "SDM120Modbus Smart Meter
// Modbus Protocol Implementation" V2.4, "SDM220Modbus ..." and "SDM230Modbus
// ..." V1.4, input registers. One phase, so no name says "L1".
const RegisterMap singlePhase = {
    {0x0000, {"Voltage", "V"}},
    {0x0006, {"Current", "A"}},
    {0x000C, {"Active Power", "W"}},
    {0x0012, {"Apparent Power", "VA"}},
    {0x0018, {"Reactive Power", "VAr"}},
    {0x001E, {"Power Factor", ""}},
    {0x0024, {"Phase Angle", "deg"}},
    {0x0046, {"Frequency", "Hz"}},
    {0x0048, {"Total Import Active Energy", "kWh"}},
    {0x004A, {"Total Export Active Energy", "kWh"}},
    {0x004C, {"Total Import Reactive Energy", "kVArh"}},
    {0x004E, {"Total Export Reactive Energy", "kVArh"}},
    {0x0054, {"Total System Power Demand", "W"}},
    {0x0056, {"Max Total System Power Demand", "W"}},
    {0x0058, {"Import Power Demand", "W"}},
    {0x005A, {"Max Import Power Demand", "W"}},
    {0x005C, {"Export Power Demand", "W"}},
    {0x005E, {"Max Export Power Demand", "W"}},
    {0x0102, {"Current Demand", "A"}},
    {0x0108, {"Max Current Demand", "A"}},
    {0x0156, {"Total Active Energy", "kWh"}},
    {0x0158, {"Total Reactive Energy", "kVArh"}},
};

// Voltages to the phase angles, then the totals to the reactive energies (40
// values, the most one request may ask), then total and reactive kWh.
constexpr std::array<PresetBlock, 2> kSdm630Preset{{{0x0000, 80}, {0x0156, 4}}};
// The same quantities in blocks of at most 30 values.
constexpr std::array<PresetBlock, 3> kSdm72Preset{{{0x0000, 60}, {0x003C, 20}, {0x0156, 4}}};
// Voltage to phase angle, frequency to the reactive energies, the totals.
constexpr std::array<PresetBlock, 3> kSinglePhasePreset{{{0x0000, 38}, {0x0046, 10}, {0x0156, 4}}};

// The single-phase documents state no limit of their own; their presets ask
// for at most 19 values, which none of these meters refuses.
constexpr int kSinglePhaseValuesPerRequest = 19;

const std::array<MeterModel, 5> kModels{{
    {"SDM630", "Eastron, SDM630Modbus Smart Meter Modbus Protocol Implementation V1.8", sdm630, 40,
     kSdm630Preset},
    {"SDM72", "Eastron, SDM72D-M user manual V1.5, part 3 Modbus Protocol", sdm72, 30,
     kSdm72Preset},
    {"SDM120", "Eastron, SDM120Modbus Smart Meter Modbus Protocol Implementation V2.4", singlePhase,
     kSinglePhaseValuesPerRequest, kSinglePhasePreset},
    {"SDM220", "Eastron, SDM220Modbus Smart Meter Modbus Protocol Implementation", singlePhase,
     kSinglePhaseValuesPerRequest, kSinglePhasePreset},
    {"SDM230", "Eastron, SDM230Modbus Smart Meter Modbus Protocol Implementation V1.4", singlePhase,
     kSinglePhaseValuesPerRequest, kSinglePhasePreset},
}};

}  // namespace

const MeterModel* findMeterModel(std::string_view name) {
  auto found = std::find_if(kModels.begin(), kModels.end(), [name](const MeterModel& model) {
    return equalsIgnoringCase(model.name, name);
  });
  return found == kModels.end() ? nullptr : &*found;
}

const MeterModel& defaultMeterModel() { return kModels.front(); }

std::span<const MeterModel> meterModels() { return kModels; }

std::string knownMeterModels() {
  std::string names;
  for (const MeterModel& model : kModels) {
    if (!names.empty()) names += ", ";
    names += model.name;
  }
  return names;
}

}  // namespace quillmar
