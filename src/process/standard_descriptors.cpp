#include "process/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_io.h"

namespace quillmar {

Status openMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Every lower number is open by now, and open(2) takes the lowest free
    // one, so /dev/null lands on `fd`. Not close-on-exec: it stands in for a
    // descriptor a child would inherit.
    if (::open("/dev/null", O_RDWR) < 0) return fileError("open", "/dev/null", errno);
  }
  return {};
}

}  // namespace quillmar
