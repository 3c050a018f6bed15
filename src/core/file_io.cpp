#include "core/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace quillmar {

Error fileError(std::string_view operation, std::string_view path, int errnoValue) {
  std::string reason = std::strerror(errnoValue);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error(std::string(operation) + " " + std::string(path) + ": " + reason, "file");
}

Result<std::string> readWholeFile(const std::string& path) {
  // The system would read the path only up to a NUL byte: another file.
  if (path.find('\0') != std::string::npos) return fileError("open", path, EINVAL);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fileError("open", path, errno);
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      return fileError("read", path, saved);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace quillmar
