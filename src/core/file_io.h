#pragma once

#include <string>
#include <string_view>

#include "core/errors.h"

namespace quillmar {

// A file-system error in the form "open ./config/config.json: no such file or
// directory": the operation, the path, and the system's reason in lower case.
Error fileError(std::string_view operation, std::string_view path, int errnoValue);

// Reads the whole file at `path` (relative paths resolve against the working
// directory). Errors name "open" or "read", the path and the reason.
Result<std::string> readWholeFile(const std::string& path);

}  // namespace quillmar
