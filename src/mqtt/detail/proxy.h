#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace quillmar::mqtt {

// The SOCKS5 proxy through which the broker connection is opened.
struct ProxyTarget {
  std::string host;  // an IPv6 literal without brackets
  uint16_t port = 1080;
  std::string user;  // percent-decoded; empty: no user-name/password authentication
  std::string password;
  bool remoteDns = false;  // socks5h: the proxy resolves the destination name
};

// Environment variables by name; a name that is absent is unset.
using Environment = std::map<std::string, std::string, std::less<>>;

// The proxy variables of this process: all_proxy, ALL_PROXY, NO_PROXY, no_proxy.
Environment proxyEnvironment();

// The proxy for a connection to `host` (as configured; an IPv6 literal may be in
// brackets) and `port`, or nullopt for a direct connection. A proxy is used only
// when all_proxy is set and not empty; its URL comes from ALL_PROXY if that is set
// and not empty, else from all_proxy, and must have the scheme socks5 or socks5h.
// Hosts matched by NO_PROXY (or, if unset or empty, no_proxy) are reached
// directly: a comma- or blank-separated list of "*", host names (also matching
// their subdomains; a leading "." or "*." is optional), IP addresses and CIDR
// ranges, each optionally with ":port" (then it applies to that port only, and
// never when `port` is 0). A URL that does not parse means a direct connection.
std::optional<ProxyTarget> socksProxyForHost(std::string_view host, uint16_t port = 0);
std::optional<ProxyTarget> socksProxyForHost(std::string_view host, const Environment& env,
                                             uint16_t port = 0);

// The client side of a SOCKS5 CONNECT (RFC 1928, with RFC 1929 user-name/password
// authentication when the target has a user), without any I/O: write
// pendingOutput() to the proxy, then consumeOutput(); read exactly bytesWanted()
// bytes and feed() them; repeat until feed() says done. Reading exactly
// bytesWanted() never takes bytes that belong to the tunnel. Error texts never
// contain the password.
class Socks5Handshake {
 public:
  enum class State { needMore, done };

  // `destinationHost` is sent as given: an IPv4 or IPv6 literal (brackets
  // allowed) as an address, anything else as a domain name. With a socks5 (not
  // socks5h) proxy the caller resolves the name first and passes the address.
  static Result<Socks5Handshake> start(const ProxyTarget& proxy, std::string_view destinationHost,
                                       uint16_t destinationPort);

  // Bytes to write to the proxy now (empty while waiting for its answer).
  std::string pendingOutput() const { return output_; }
  void consumeOutput() { output_.clear(); }

  // How many more bytes the handshake needs before it can move on; 0 once done
  // or failed.
  std::size_t bytesWanted() const;

  // Takes bytes from the proxy. An error is final: every later call returns it.
  // Bytes past the end of the proxy's reply are kept in leftover().
  Result<State> feed(std::string_view bytes);

  std::string_view leftover() const { return leftover_; }

 private:
  enum class Step {
    methodReply,
    authReply,
    replyHead,
    replyDomainLength,
    replyAddress,
    done,
    failed
  };

  Socks5Handshake() = default;
  Status advance();
  Status onMethodReply();
  Status onAuthReply();
  Status onReplyHead();

  std::string user_;
  std::string password_;
  std::string connectRequest_;
  std::string destinationForErrors_;
  std::string output_;
  std::string input_;
  std::size_t wanted_ = 2;
  Step step_ = Step::methodReply;
  std::optional<Error> error_;
  std::string leftover_;
};

}  // namespace quillmar::mqtt
