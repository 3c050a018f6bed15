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

// The labels of a configured device's input registers: its entries except the
// holding ones (preset blocks name nothing), the map of its "meter" (the
// SDM630's without one).
MeterLabels labelsFor(const DeviceConfig& device);

// The labels of its holding registers, other registers than the input ones at
// the same addresses: its holding entries, and no model's map.
MeterLabels holdingLabelsFor(const DeviceConfig& device);

struct LabelledValue {
  std::string name;
  std::string unit;
  double value = 0;
};

// Names, units and scales the value read at `addr`: a configured entry wins
// outright (its name and unit even when empty, value times its factor), else the
// model's map (value unchanged), else "reg:<addr>" with no unit, or nothing at
// all when the meter drops what its model does not have. A float32 value is
// scaled in float by the float factor, as it always was.
std::optional<LabelledValue> labelAndScale(float raw, uint16_t addr, const MeterLabels& labels);
// The same for a value decoded at double precision (integers, float64): scaled
// in double by the double of the factor's text, so that a counter of
// 12345678901 with factor 0.01 gives 123456789.01.
std::optional<LabelledValue> labelAndScale(double raw, uint16_t addr, const MeterLabels& labels);

}  // namespace quillmar
