#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "app/config.h"

namespace quillmar {

// One entry of the built-in register map.
struct regInfo {
  std::string Name;
  std::string Unit;
};

// The input registers of the SDM630 meter by the address of the first register
// of each two-register float. Built during static initialisation, read-only
// afterwards, so any thread reads it without a lock.
extern const std::map<uint16_t, regInfo> sdm630;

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
