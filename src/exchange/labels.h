#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "app/config.h"
#include "modbus/meter_maps.h"

namespace quillmar {

// The configured register entries of one slave, by register address.
using RegisterIndex = std::map<uint16_t, Register>;

struct LabelledValue {
  std::string name;
  std::string unit;
  float value = 0;
};

// Names, units and scales the value read at `addr`: a configured entry wins
// outright (its name and unit even when empty, value times its factor), else the
// built-in map (value unchanged), else "reg:<addr>" with no unit.
LabelledValue labelAndScale(float raw, uint16_t addr, const RegisterIndex& regs);

}  // namespace quillmar
