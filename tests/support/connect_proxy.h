#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "support/process.h"

namespace quillmar::testing {

struct ConnectProxyOptions {
  // Non-empty: a CONNECT without exactly this Proxy-Authorization value is
  // answered 407.
  std::string requiredAuthorization;
  // Every tunnel leads here, whatever the client asked for (lets a test name a
  // server the machine cannot resolve).
  std::string relayHost = "127.0.0.1";
  uint16_t relayPort = 0;
};

// One CONNECT request as the proxy received it.
struct ConnectRequest {
  std::string requestLine;    // "CONNECT store.example:8086 HTTP/1.1"
  std::string host;           // its Host header
  std::string authorization;  // its Proxy-Authorization header, if any
};

// A small HTTP proxy that only opens CONNECT tunnels (what a client uses for
// https through a proxy), on 127.0.0.1 and a free port, on its own thread. It
// relays every tunnel byte for byte and sees nothing of the TLS inside.
class ConnectProxy {
 public:
  static Result<std::unique_ptr<ConnectProxy>> start(ConnectProxyOptions options);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"

  std::vector<ConnectRequest> requests() const;
  // Tunnels opened so far.
  std::size_t tunnels() const;
  // Closes every open tunnel at both ends, as a proxy that restarts would.
  void dropTunnels();

  struct Impl;

 private:
  explicit ConnectProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmar::testing
