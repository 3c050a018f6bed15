#pragma once

#include <string>

namespace quillmar::testing {

// A binary built by this build tree, such as "quillmar" or "gateway-sim".
std::string binaryPath(const std::string& name);
// A file of the source tree, such as "config/config.json".
std::string sourcePath(const std::string& relative);

}  // namespace quillmar::testing
