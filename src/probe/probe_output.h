#pragma once

#include <functional>
#include <string_view>

namespace quillmar {

// Where a command's lines go: each call is one whole line, line feed included.
struct ProbeOutput {
  std::function<void(std::string_view line)> out;  // the results
  std::function<void(std::string_view line)> err;  // progress and summaries
  bool progress = false;                           // a progress line on standard error (a terminal)
};

}  // namespace quillmar
