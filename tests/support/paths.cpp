// Where the tests find the binaries of this build and the project's own files.
#include "support/paths.h"

namespace quillmar::testing {

std::string binaryPath(const std::string& name) {
  return std::string(QUILLMAR_BINARY_DIR) + "/" + name;
}

std::string sourcePath(const std::string& relative) {
  return std::string(QUILLMAR_SOURCE_DIR) + "/" + relative;
}

}  // namespace quillmar::testing
