#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "app/config.h"
#include "modbus/meter_maps.h"

namespace quillmar {

// The configured register entries of one slave, by register address.
using RegisterIndex = std::map<uint16_t, Register>;

// How the values of one meter are named: its configured entries first, then
// the map of its model.
struct MeterLabels {
  RegisterIndex configured;
  const RegisterMap* model = &sdm630;
  // Read by its model's preset, whose blocks span registers the model does not
  // have: values there are no quantity and are dropped.
  bool dropUnknown = false;
};

// The labels of a configured device: its entries (preset blocks name nothing),
// the map of its "meter" (the SDM630's without one).
MeterLabels labelsFor(const DeviceConfig& device);

struct LabelledValue {
  std::string name;
  std::string unit;
  float value = 0;
};

// Names, units and scales the value read at `addr`: a configured entry wins
// outright (its name and unit even when empty, value times its factor), else the
// model's map (value unchanged), else "reg:<addr>" with no unit, or nothing at
// all when the meter drops what its model does not have.
std::optional<LabelledValue> labelAndScale(float raw, uint16_t addr, const MeterLabels& labels);

}  // namespace quillmar
