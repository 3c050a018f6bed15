#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace quillmar::testing {

// Plays the service manager's end of the notification protocol: a datagram
// socket in a temp dir whose path goes into NOTIFY_SOCKET. A thread of its own
// receives every datagram ("READY=1", "WATCHDOG=1", ...) and notes when it came.
class FakeNotifySocket {
 public:
  struct Message {
    std::string text;
    std::chrono::steady_clock::time_point received;
  };

  FakeNotifySocket();
  ~FakeNotifySocket();
  FakeNotifySocket(const FakeNotifySocket&) = delete;
  FakeNotifySocket& operator=(const FakeNotifySocket&) = delete;

  const std::string& path() const { return path_; }
  std::vector<Message> messages();
  // How many datagrams with exactly this text have come so far.
  size_t count(const std::string& text);
  // Waits until every datagram sent so far has been received (a datagram of its
  // own, behind them in the queue, has come back); false after `bound`.
  bool drain(std::chrono::milliseconds bound = kDefaultWait);
  // Waits until `count` datagrams with this text have come.
  bool waitForCount(const std::string& text, size_t count,
                    std::chrono::milliseconds bound = kDefaultWait);

 private:
  void receive();

  TempDir dir_;
  std::string path_;
  int fd_ = -1;
  int stopRead_ = -1;
  int stopWrite_ = -1;
  std::mutex mu_;
  std::vector<Message> messages_;
  size_t drains_ = 0;  // own datagrams received, left out of messages_
  std::thread reader_;
};

}  // namespace quillmar::testing
