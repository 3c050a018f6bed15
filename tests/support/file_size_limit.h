#pragma once

#include <sys/resource.h>

#include <csignal>
#include <stdexcept>

namespace quillmar::testing {

// A file size limit for this process (RLIMIT_FSIZE), so that writes past it
// fail with "file too large" as on a full card: SIGXFSZ is ignored meanwhile.
// Lifted by lift() or when the object goes, also when a failed assertion ends
// the test early.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &before_) != 0) throw std::runtime_error("getrlimit");
    handlerBefore_ = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limited{.rlim_cur = bytes, .rlim_max = before_.rlim_max};
    if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) throw std::runtime_error("setrlimit");
    active_ = true;
  }
  ~FileSizeLimit() { lift(); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  void lift() {
    if (!active_) return;
    active_ = false;
    ::setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, handlerBefore_);
  }

 private:
  rlimit before_{};
  void (*handlerBefore_)(int) = SIG_DFL;
  bool active_ = false;
};

}  // namespace quillmar::testing
