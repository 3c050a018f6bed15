#pragma once

// A scripted broker for what a real one cannot show: refusals, silence,
// garbage. Plain TCP on 127.0.0.1 with blocking sockets; the test thread reads
// what the client sends and answers byte for byte.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mqtt/client.h"

namespace quillmar::mqtt::testing {

std::string bytes(std::initializer_list<int> values);
// The SUBACK of `returnCode` for the SUBSCRIBE `subscribe`, its packet id echoed.
std::string subackFor(std::string_view subscribe, int returnCode);

// A client of the scripted broker at `url`, id "fake": quick to reconnect and
// to take a loss down, slow to ping or give a connection up, so that what
// happens is what the test scripts.
Settings fakeBrokerSettings(std::string url);

// One accepted client connection.
class FakeSession {
 public:
  explicit FakeSession(int fd) : fd_(fd) {}
  ~FakeSession();
  FakeSession(const FakeSession&) = delete;
  FakeSession& operator=(const FakeSession&) = delete;

  // One whole packet as sent (fixed header included); nullopt on end of stream
  // or when nothing whole arrived within `bound`.
  std::optional<std::string> readPacket(std::chrono::milliseconds bound = std::chrono::seconds(20));
  bool send(std::string_view data);
  // Reads the next packet, which must be a CONNECT, and answers it with a
  // CONNACK of `returnCode`; the CONNECT, or nullopt when none came within
  // `bound` or the answer could not be sent.
  std::optional<std::string> answerConnect(
      int returnCode = 0, std::chrono::milliseconds bound = std::chrono::seconds(20));
  // Reads the next packet, which must be a SUBSCRIBE of one filter, and
  // answers it with a SUBACK of `returnCode` (0x00 granted, 0x80 refused); the
  // filter, or nullopt when no SUBSCRIBE came within `bound`.
  std::optional<std::string> answerSubscribe(
      int returnCode, std::chrono::milliseconds bound = std::chrono::seconds(20));
  // True once the client has closed its side (end of stream) within `bound`.
  bool waitForClose(std::chrono::milliseconds bound = std::chrono::seconds(20));
  void close();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_;
  std::string buffered_;
};

class FakeBroker {
 public:
  FakeBroker();
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  // The next client connection, or null when none came within `bound`.
  std::unique_ptr<FakeSession> accept(std::chrono::milliseconds bound = std::chrono::seconds(20));

 private:
  int listenFd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace quillmar::mqtt::testing
