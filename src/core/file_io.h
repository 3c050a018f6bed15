#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace quillmar {

// Far above any real configuration (10,000 meters take about 2 MB) or PEM
// file, and small enough that a runaway file fails with a clear error instead
// of eating the board's memory.
inline constexpr std::size_t kMaxInputFileBytes = std::size_t{4} << 20;

// The system's reason for `errnoValue`, starting in lower case to fit in the
// middle of a line: "no such file or directory".
std::string systemReason(int errnoValue);

// A file-system error in the form "open ./config/config.json: no such file or
// directory": the operation, the path, and the system's reason in lower case;
// its code is the errno value, in the generic category.
Error fileError(std::string_view operation, std::string_view path, int errnoValue);

// Reads the whole file at `path` (relative paths resolve against the working
// directory). Errors name "open" or "read", the path and the reason; a file
// longer than `maxBytes` is a read error "file is larger than N bytes", and so
// is running out of memory. Only a regular file is read, and the path is
// looked at before it is opened: a FIFO, a device or a socket is an open error
// "not a regular file (a FIFO)", a directory the read error "is a directory".
Result<std::string> readWholeFile(const std::string& path,
                                  std::size_t maxBytes = std::numeric_limits<std::size_t>::max());

}  // namespace quillmar
