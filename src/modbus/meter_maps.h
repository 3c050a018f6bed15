#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace quillmar {

// One entry of a built-in register map.
struct regInfo {
  std::string Name;
  std::string Unit;
};

// A meter's input registers by the address of the first register of each
// two-register float, as the address goes into the request frame.
using RegisterMap = std::map<uint16_t, regInfo>;

// The input registers of the SDM630 meter; it also names the values of every
// device that names no model and of every unconfigured sender. Built during
// static initialisation, read-only afterwards, so any thread reads it without
// a lock.
extern const RegisterMap sdm630;

// One read of a model's standard quantities: `count` registers from `address`.
struct PresetBlock {
  uint16_t address = 0;
  uint16_t count = 0;
};

// A meter model the configuration may name with "meter".
struct MeterModel {
  std::string_view name;    // as the README and the start-up lines spell it
  std::string_view source;  // the maker's document the map was checked against
  const RegisterMap& registers;
  // The most values one request may ask for (each value two registers).
  int maxValuesPerRequest = 0;
  // What a device with this model and no register entries reads every cycle:
  // the quantities a user of the meter logs, in as few requests as it allows.
  // A block may span registers the map does not have; the meter answers them,
  // and their values are dropped.
  std::span<const PresetBlock> preset;
};

// The model named `name`, whatever its letter case; nullptr if unknown.
const MeterModel* findMeterModel(std::string_view name);

// The model of a device without "meter".
const MeterModel& defaultMeterModel();

// Every model, in the order the README lists them.
std::span<const MeterModel> meterModels();

// "SDM630, SDM72, SDM120, SDM220, SDM230", for the line that refuses another.
std::string knownMeterModels();

}  // namespace quillmar
