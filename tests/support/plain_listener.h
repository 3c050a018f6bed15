#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/errors.h"

namespace quillmar::testing {

// Something that is not TLS on a port where a TLS peer was expected (a web
// server on the broker's port): on 127.0.0.1, on its own thread, it answers
// every connection with one plain text once the client has sent something,
// then reads until the client closes. Port 0 takes a free one; a given port is
// bound with SO_REUSEADDR, so it can take over from a peer just stopped.
class PlainListener {
 public:
  static Result<std::unique_ptr<PlainListener>> start(
      uint16_t port = 0, std::string answer = "HTTP/1.1 400 Bad Request\r\n\r\n");
  ~PlainListener();
  PlainListener(const PlainListener&) = delete;
  PlainListener& operator=(const PlainListener&) = delete;

  uint16_t port() const { return port_; }
  // Connections accepted so far.
  std::size_t accepted() const { return accepted_.load(); }
  // Closes the listening socket and ends the thread; the port is free again.
  void stop();

 private:
  PlainListener(int fd, uint16_t port, std::string answer);
  void serve();

  int fd_;
  int wakeFd_ = -1;
  uint16_t port_;
  std::string answer_;
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
};

}  // namespace quillmar::testing
