#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "support/process.h"

namespace quillmar::testing {

struct Socks5ServerOptions {
  // Non-empty user: only RFC 1929 user-name/password authentication with exactly
  // these credentials is accepted. Empty: only "no authentication".
  std::string user;
  std::string password;
  // Non-zero: every CONNECT is refused with this SOCKS5 reply code.
  uint8_t replyCode = 0;
  // Takes connections and reads, but never answers (a proxy that hangs).
  bool silent = false;
  // Non-empty: every tunnel leads here, whatever the client asked for (lets a
  // test send an unresolvable name). Empty: to the address or name asked for.
  std::string relayHost;
  uint16_t relayPort = 0;
};

// One CONNECT request as the server received it.
struct Socks5Request {
  uint8_t addressType = 0;  // 1 IPv4, 3 domain name, 4 IPv6
  std::string host;         // the address in text form, or the name
  uint16_t port = 0;
  bool authenticated = false;  // went through user-name/password authentication
};

// A small SOCKS5 proxy (RFC 1928 CONNECT, RFC 1929 authentication) on
// 127.0.0.1 and a free port, running on its own thread, that relays every
// accepted tunnel byte for byte. For tests of connections through a proxy.
class Socks5Server {
 public:
  static Result<std::unique_ptr<Socks5Server>> start(Socks5ServerOptions options = {});
  ~Socks5Server();
  Socks5Server(const Socks5Server&) = delete;
  Socks5Server& operator=(const Socks5Server&) = delete;

  uint16_t port() const;
  // "socks5://127.0.0.1:PORT" (socks5h:// with remoteDns), with the configured
  // user and password in the URL, percent-encoded.
  std::string url(bool remoteDns = false) const;

  // Connections accepted so far, and the CONNECT requests received so far.
  std::size_t connections() const;
  std::vector<Socks5Request> requests() const;
  bool waitForRequests(std::size_t count, std::chrono::milliseconds bound = kDefaultWait) const;

  struct Impl;

 private:
  explicit Socks5Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmar::testing
