#pragma once

#include <cstdint>
#include <map>
#include <string>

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

}  // namespace quillmar
