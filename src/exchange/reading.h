#pragma once

#include <string>
#include <vector>

namespace quillmar {

// One decoded, labelled and scaled value of a meter's response.
struct Reading {
  std::string Name;
  // Float32 values keep their float's exact value; integers and float64 values
  // are scaled at double precision.
  double Value = 0;
  std::string Unit;
};

using Readings = std::vector<Reading>;

}  // namespace quillmar
