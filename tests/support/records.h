#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "app/config.h"

namespace quillmar::testing {

// A register entry as the configuration file would give it.
inline Register makeRegister(std::string name, std::string type, uint16_t address, uint16_t count,
                             std::optional<float> factor = std::nullopt, std::string unit = {}) {
  Register r;
  r.Name = std::move(name);
  r.Type = std::move(type);
  r.Address = address;
  r.Count = count;
  r.Factor = factor;
  r.Unit = std::move(unit);
  return r;
}

}  // namespace quillmar::testing
