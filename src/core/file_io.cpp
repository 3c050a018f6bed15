#include "core/file_io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>

namespace quillmar {

namespace {

// Closes the descriptor on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Error readError(std::string_view path, std::string_view reason, std::errc code) {
  return Error(fmt::format("read {}: {}", path, reason), std::make_error_code(code));
}

// What a file that is not a regular one is, for the line that refuses it.
std::string_view fileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown kind";
}

Status regularFile(const struct stat& info, std::string_view path) {
  if (S_ISREG(info.st_mode)) return {};
  // As reading it would have said, and as the lines seen so far say.
  if (S_ISDIR(info.st_mode)) return fileError("read", path, EISDIR);
  return Error(fmt::format("open {}: not a regular file ({})", path, fileKind(info.st_mode)),
               std::make_error_code(std::errc::invalid_argument));
}

}  // namespace

std::string systemReason(int errnoValue) {
  std::string reason = std::strerror(errnoValue);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

Error fileError(std::string_view operation, std::string_view path, int errnoValue) {
  return Error(std::string(operation) + " " + std::string(path) + ": " + systemReason(errnoValue),
               std::error_code(errnoValue, std::generic_category()));
}

Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes) {
  // The system would read the path only up to a NUL byte: another file.
  if (path.find('\0') != std::string::npos) return fileError("open", path, EINVAL);
  // Looked at before it is opened: opening a FIFO waits for a writer, without
  // end when none comes, and opening a device can act on it (a watchdog
  // starts, a serial line's modem lines change).
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) return fileError("open", path, errno);
  if (Status regular = regularFile(named, path); !regular) return regular.error();
  // Not blocking, and looked at again once open, for a path that was swapped
  // for something else in between.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return fileError("open", path, errno);
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0) return fileError("stat", path, errno);
  if (Status regular = regularFile(held, path); !regular) return regular.error();
  try {
    std::string content;
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fileError("read", path, errno);
      }
      if (n == 0) return content;
      // Checked before appending, so the content never grows past the bound.
      if (static_cast<std::size_t>(n) > maxBytes - content.size()) {
        return readError(path, fmt::format("file is larger than {} bytes", maxBytes),
                         std::errc::file_too_large);
      }
      content.append(buffer, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return readError(path, "out of memory", std::errc::not_enough_memory);
  }
}

}  // namespace quillmar
