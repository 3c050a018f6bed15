#pragma once

#include <string>
#include <vector>

namespace quillmar {

// One decoded, labelled and scaled value of a meter's response.
struct Reading {
  std::string Name;
  float Value = 0;
  std::string Unit;
};

using Readings = std::vector<Reading>;

}  // namespace quillmar
