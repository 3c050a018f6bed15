/*
 * Receives notification datagrams on a Unix socket and records them with their arrival time. The
 * constructor binds the socket and starts the reader thread last, once the descriptors it polls
 * exist. The reader and the query methods share messages_ and drains_ under mu_. A pipe wakes the
 * reader when the object goes.
 */
#include "support/notify_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace quillmar::testing {

namespace {
constexpr std::string_view kDrainMark = "TEST_DRAIN=1";
}  // namespace

FakeNotifySocket::FakeNotifySocket() : path_(dir_.file("notify")) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the closing NUL, so with its 108 bytes on Linux the longest path is
  // 107 characters.
  if (fd_ < 0 || path_.size() >= sizeof(address.sun_path)) {
    throw std::runtime_error("notify socket: cannot make " + path_);
  }
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  int pipeFds[2];
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    throw std::runtime_error("notify socket: bind " + path_ + ": " + std::strerror(errno));
  }
  stopRead_ = pipeFds[0];
  stopWrite_ = pipeFds[1];
  reader_ = std::thread([this] { receive(); });
}

FakeNotifySocket::~FakeNotifySocket() {
  char byte = 0;
  // The reader polls without a timeout, so this byte is what wakes it. The descriptors are closed
  // only after the join, when nothing polls them any more.
  [[maybe_unused]] ssize_t ignored = ::write(stopWrite_, &byte, 1);
  reader_.join();
  ::close(fd_);
  ::close(stopRead_);
  ::close(stopWrite_);
}

void FakeNotifySocket::receive() {
  std::array<char, 4096> buffer{};
  for (;;) {
    std::array<pollfd, 2> fds{{{fd_, POLLIN, 0}, {stopRead_, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    // Checked before the socket, so datagrams still queued at shutdown are left unread.
    if (fds[1].revents != 0) return;
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) continue;
    std::string text(buffer.data(), static_cast<size_t>(n));
    std::lock_guard lock(mu_);
    if (text == kDrainMark) {
      ++drains_;
    } else {
      messages_.push_back({std::move(text), std::chrono::steady_clock::now()});
    }
  }
}

std::vector<FakeNotifySocket::Message> FakeNotifySocket::messages() {
  std::lock_guard lock(mu_);
  return messages_;
}

size_t FakeNotifySocket::count(const std::string& text) {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const Message& m : messages_) n += m.text == text ? 1 : 0;
  return n;
}

bool FakeNotifySocket::drain(std::chrono::milliseconds bound) {
  size_t before = 0;
  {
    // Read before the mark is sent, or a quick reader could count it first and the wait below
    // would miss it.
    std::lock_guard lock(mu_);
    before = drains_;
  }
  int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  ssize_t sent = ::sendto(sender, kDrainMark.data(), kDrainMark.size(), 0,
                          reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::close(sender);
  // Nothing was queued, so waiting could not succeed. A failed socket() ends here too, through
  // sendto on -1.
  if (sent < 0) return false;
  return waitUntil(
      [&] {
        std::lock_guard lock(mu_);
        return drains_ > before;
      },
      bound);
}

bool FakeNotifySocket::waitForCount(const std::string& text, size_t wanted,
                                    std::chrono::milliseconds bound) {
  return waitUntil([&] { return count(text) >= wanted; }, bound);
}

}  // namespace quillmar::testing
