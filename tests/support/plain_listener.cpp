#include "support/plain_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillmar::testing {

Result<std::unique_ptr<PlainListener>> PlainListener::start(uint16_t port, std::string answer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(std::string("socket: ") + std::strerror(errno));
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int saved = errno;
    ::close(fd);
    return Error("listening on port " + std::to_string(port) + ": " + std::strerror(saved));
  }
  return std::unique_ptr<PlainListener>(
      new PlainListener(fd, ntohs(address.sin_port), std::move(answer)));
}

PlainListener::PlainListener(int fd, uint16_t port, std::string answer)
    : fd_(fd), wakeFd_(::eventfd(0, EFD_CLOEXEC)), port_(port), answer_(std::move(answer)) {
  thread_ = std::thread([this] { serve(); });
}

PlainListener::~PlainListener() { stop(); }

void PlainListener::stop() {
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  // Fails only when the counter would overflow, and then the thread is awake.
  ssize_t woken = ::write(wakeFd_, &one, sizeof one);
  (void)woken;
  thread_.join();
  ::close(fd_);
  ::close(wakeFd_);
}

void PlainListener::serve() {
  for (;;) {
    pollfd waits[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0 && errno != EINTR) return;
    if (waits[1].revents != 0) return;
    if (waits[0].revents == 0) continue;
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++accepted_;
    // One connection at a time, each bounded, so that stop() is never held long.
    char buffer[4096];
    pollfd readable{client, POLLIN, 0};
    bool answered = false;
    while (::poll(&readable, 1, 2000) > 0) {
      ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      if (!answered) {
        // A client that went away takes no answer; the reads then end.
        ssize_t sent = ::write(client, answer_.data(), answer_.size());
        (void)sent;
        answered = true;
      }
    }
    ::close(client);
  }
}

}  // namespace quillmar::testing
