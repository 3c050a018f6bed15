/*
 * Lets a test play the MQTT broker by hand over a loopback TCP socket. FakeBroker listens and
 * hands each connection to a FakeSession, which owns the descriptor and gathers received bytes in
 * one buffer that readPacket cuts into packets; the answer helpers build on readPacket and send.
 * Waits for input are bounded by poll, so a silent client leads to an empty or false result
 * instead of a hang.
 */
#include "support/fake_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quillmar::mqtt::testing {
namespace {

using Clock = std::chrono::steady_clock;

int millisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Never negative, since poll takes a negative timeout as no limit.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The length of the whole packet at the front of `data`, or 0 if incomplete.
size_t wholePacketLength(const std::string& data) {
  // The remaining length has seven bits per byte, lowest group first, and a set top bit means that
  // another byte follows. The bytes 0xC1 0x02 give 65 + 2 * 128 = 321, so the packet is 1 + 2 +
  // 321 = 324 bytes long.
  size_t remaining = 0;
  for (size_t i = 1; i < data.size() && i <= 4; ++i) {
    uint8_t digit = static_cast<uint8_t>(data[i]);
    remaining |= static_cast<size_t>(digit & 0x7f) << (7 * (i - 1));
    if ((digit & 0x80) == 0) {
      size_t total = i + 1 + remaining;
      return data.size() >= total ? total : 0;
    }
  }
  return 0;
}

}  // namespace

Settings fakeBrokerSettings(std::string url) {
  using namespace std::chrono_literals;
  Settings s;
  s.brokerURL = std::move(url);
  s.clientID = "fake";
  s.timings.keepAlive = 60s;
  s.timings.pingTimeout = 60s;
  s.timings.connectTimeout = 10s;
  s.timings.dialTimeout = 10s;
  s.timings.reconnectStep = 20ms;
  s.timings.lossAllowance = 20ms;
  return s;
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out.push_back(static_cast<char>(value));
  return out;
}

FakeSession::~FakeSession() { close(); }

void FakeSession::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool FakeSession::fill(Clock::time_point deadline) {
  pollfd entry{fd_, POLLIN, 0};
  if (::poll(&entry, 1, millisLeft(deadline)) <= 0) return false;
  char chunk[65536];
  ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
  if (got <= 0) return false;
  buffered_.append(chunk, static_cast<size_t>(got));
  return true;
}

std::optional<std::string> FakeSession::readPacket(std::chrono::milliseconds bound) {
  auto deadline = Clock::now() + bound;
  for (;;) {
    // Checked before reading, as one recv may bring several packets. The rest stay buffered and
    // can still be read after close().
    if (size_t length = wholePacketLength(buffered_); length > 0) {
      std::string packet = buffered_.substr(0, length);
      buffered_.erase(0, length);
      return packet;
    }
    if (fd_ < 0 || !fill(deadline)) return std::nullopt;
  }
}

std::string subackFor(std::string_view subscribe, int returnCode) {
  // The packet id is at bytes 2 and 3 only while the remaining length fits in one byte, so
  // `subscribe` may be at most 129 bytes long and needs at least four.
  return bytes({0x90, 0x03, subscribe[2], subscribe[3], returnCode});
}

std::optional<std::string> FakeSession::answerConnect(int returnCode,
                                                      std::chrono::milliseconds bound) {
  auto packet = readPacket(bound);
  if (!packet || packet->empty() || static_cast<uint8_t>((*packet)[0]) != 0x10) {
    return std::nullopt;
  }
  if (!send(bytes({0x20, 0x02, 0x00, returnCode}))) return std::nullopt;
  return packet;
}

std::optional<std::string> FakeSession::answerSubscribe(int returnCode,
                                                        std::chrono::milliseconds bound) {
  // Fixed header, remaining length (one byte), packet id, filter length, filter, QoS.
  auto packet = readPacket(bound);
  if (!packet || packet->size() < 7 || static_cast<uint8_t>((*packet)[0]) != 0x82) {
    return std::nullopt;
  }
  if (!send(subackFor(*packet, returnCode))) return std::nullopt;
  // Six bytes come before the filter and one QoS byte after it, so a 10-byte packet gives
  // substr(6, 3), a filter of three characters.
  return packet->substr(6, packet->size() - 7);
}

bool FakeSession::send(std::string_view data) {
  while (!data.empty() && fd_ >= 0) {
    // MSG_NOSIGNAL makes a write to a closed connection fail here instead of raising SIGPIPE,
    // which would end the test program. One call may take only part of the data, hence the loop.
    ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return data.empty();
}

bool FakeSession::waitForClose(std::chrono::milliseconds bound) {
  auto deadline = Clock::now() + bound;
  while (fd_ >= 0) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, millisLeft(deadline)) <= 0) return false;
    char chunk[4096];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    // End of stream and a receive error such as a reset both count as closed. Data that arrives
    // first is kept for readPacket.
    if (got <= 0) return true;
    buffered_.append(chunk, static_cast<size_t>(got));
  }
  return true;
}

FakeBroker::FakeBroker() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system for a free port; getsockname below tells which one it chose.
  address.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 16) != 0) {
    throw std::runtime_error("fake broker cannot listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

FakeBroker::~FakeBroker() { ::close(listenFd_); }

std::unique_ptr<FakeSession> FakeBroker::accept(std::chrono::milliseconds bound) {
  pollfd entry{listenFd_, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(bound.count())) <= 0) return nullptr;
  int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<FakeSession>(fd);
}

}  // namespace quillmar::mqtt::testing
