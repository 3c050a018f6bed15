#include "support/stalled_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>

namespace quillmar::testing {

StalledPipe::StalledPipe() {
  ::signal(SIGPIPE, SIG_IGN);  // a writer of this process fails instead of ending it
  if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
}

StalledPipe::~StalledPipe() {
  closeWriteEnd();
  if (reader_.joinable()) reader_.join();  // ends once every writer has closed its end
  ::close(fds_[0]);                        // unread: a writer that is left fails from here on
}

void StalledPipe::closeWriteEnd() {
  if (fds_[1] >= 0) ::close(fds_[1]);
  fds_[1] = -1;
}

void StalledPipe::fill() {
  int flags = ::fcntl(fds_[1], F_GETFL);
  ::fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
  while (::write(fds_[1], "filler\n", 7) == 7) {
  }
  ::fcntl(fds_[1], F_SETFL, flags);
}

void StalledPipe::startReading() {
  reader_ = std::thread([this] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) {
      std::lock_guard lock(mu_);
      text_.append(buffer, static_cast<size_t>(n));
    }
  });
}

std::string StalledPipe::text() {
  std::lock_guard lock(mu_);
  return text_;
}

std::vector<std::string> StalledPipe::lines() {
  std::string all = text();
  all.resize(all.rfind('\n') == std::string::npos ? 0 : all.rfind('\n') + 1);
  std::vector<std::string> out;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) {
    if (line != "filler") out.push_back(line);
  }
  return out;
}

}  // namespace quillmar::testing
