// Choosing the SOCKS5 proxy of the broker connection from the environment, and
// the client side of the SOCKS5 handshake as a pure byte-level state machine.
#include "mqtt/detail/proxy.h"

#include <fmt/format.h>

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdlib>
#include <vector>

#include "core/text.h"
#include "net/no_proxy.h"

namespace quillmar::mqtt {

namespace {

constexpr uint16_t defaultSocksPort = 1080;

std::string_view variable(const Environment& env, std::string_view name) {
  auto it = env.find(name);
  return it == env.end() ? std::string_view{} : std::string_view{it->second};
}

std::optional<unsigned> parseNumber(std::string_view text, unsigned max) {
  return noproxy::parsePrefixLength(text, max);
}

std::optional<ProxyTarget> parseProxyURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& url = *parsed;

  ProxyTarget target;
  std::string scheme = lowered(url.scheme());
  if (scheme == "socks5h") {
    target.remoteDns = true;
  } else if (scheme != "socks5") {
    return std::nullopt;
  }

  if (url.host_type() == boost::urls::host_type::ipvfuture) return std::nullopt;
  target.host = url.host_address();
  if (target.host.empty()) return std::nullopt;

  target.port = defaultSocksPort;
  if (url.has_port() && !url.port().empty()) {
    if (url.port_number() == 0) return std::nullopt;  // "0" or out of range
    target.port = url.port_number();
  }
  if (url.has_userinfo()) {
    target.user = url.user();
    target.password = url.password();
  }
  return target;
}

// The destination as the exclusion list compares it: no brackets, lower case,
// no trailing dot of a fully qualified name.
struct Destination {
  std::string name;
  std::optional<noproxy::IpAddress> address;
  uint16_t port;
};

Destination normalise(std::string_view host, uint16_t port) {
  Destination destination{lowered(noproxy::withoutBrackets(host)), std::nullopt, port};
  destination.address = noproxy::parseIpAddress(destination.name);
  if (!destination.address && destination.name.ends_with('.')) destination.name.pop_back();
  return destination;
}

// Families as written: an IPv4 range never covers an IPv6 literal, not even
// one of the ::ffff:a.b.c.d form.
bool inRange(const noproxy::IpAddress& host, const noproxy::IpAddress& network,
             unsigned prefixLength) {
  if (host.writtenAsV4 != network.writtenAsV4) return false;
  if (network.writtenAsV4)
    return prefixLength <= 32 && samePrefix(host, network, prefixLength + 96);
  return samePrefix(host, network, prefixLength);
}

bool sameAddress(const noproxy::IpAddress& a, const noproxy::IpAddress& b) {
  return a.writtenAsV4 == b.writtenAsV4 && a == b;
}

bool nameMatches(const std::string& host, std::string_view pattern) {
  if (pattern.starts_with("*.")) {
    pattern.remove_prefix(2);
  } else if (pattern.starts_with('.')) {
    pattern.remove_prefix(1);
  }
  if (pattern.ends_with('.')) pattern.remove_suffix(1);
  if (pattern.empty()) return false;
  if (host == pattern) return true;
  return host.size() > pattern.size() && host.ends_with(pattern) &&
         host[host.size() - pattern.size() - 1] == '.';
}

bool entryMatches(std::string_view rawEntry, const Destination& destination) {
  std::string entry = lowered(rawEntry);
  if (entry == "*") return true;
  auto [hostPart, portPart] = noproxy::splitHostPort(entry);
  if (portPart) {
    auto port = parseNumber(*portPart, 65535);
    if (!port || destination.port == 0 || *port != destination.port) return false;
  }

  auto slash = hostPart.find('/');
  if (slash != std::string_view::npos) {
    auto network = noproxy::parseIpAddress(hostPart.substr(0, slash));
    auto prefixLength = parseNumber(hostPart.substr(slash + 1), 128);
    return network && prefixLength && destination.address &&
           inRange(*destination.address, *network, *prefixLength);
  }
  if (auto address = noproxy::parseIpAddress(hostPart)) {
    return destination.address && sameAddress(*destination.address, *address);
  }
  return !destination.address && nameMatches(destination.name, hostPart);
}

bool excluded(std::string_view noProxy, const Destination& destination) {
  for (std::string_view entry : noproxy::listEntries(noProxy, ", \t")) {
    if (entryMatches(entry, destination)) return true;
  }
  return false;
}

}  // namespace

Environment proxyEnvironment() {
  Environment env;
  for (const char* name : {"all_proxy", "ALL_PROXY", "NO_PROXY", "no_proxy"}) {
    if (const char* value = std::getenv(name)) env.emplace(name, value);
  }
  return env;
}

std::optional<ProxyTarget> socksProxyForHost(std::string_view host, uint16_t port) {
  return socksProxyForHost(host, proxyEnvironment(), port);
}

std::optional<ProxyTarget> socksProxyForHost(std::string_view host, const Environment& env,
                                             uint16_t port) {
  std::string_view lowerAllProxy = variable(env, "all_proxy");
  if (lowerAllProxy.empty()) return std::nullopt;
  std::string_view url = variable(env, "ALL_PROXY");
  if (url.empty()) url = lowerAllProxy;

  std::string_view noProxy = variable(env, "NO_PROXY");
  if (noProxy.empty()) noProxy = variable(env, "no_proxy");
  if (excluded(noProxy, normalise(host, port))) return std::nullopt;

  return parseProxyURL(url);
}

// ---------------------------------------------------------------------------
// Socks5Handshake

namespace {

constexpr char socksVersion = 0x05;
constexpr char authVersion = 0x01;
constexpr unsigned char methodNoAuth = 0x00;
constexpr unsigned char methodUserPassword = 0x02;
constexpr unsigned char methodNoneAcceptable = 0xFF;
constexpr char commandConnect = 0x01;
constexpr unsigned char atypIPv4 = 0x01;
constexpr unsigned char atypDomain = 0x03;
constexpr unsigned char atypIPv6 = 0x04;

std::string replyCodeText(unsigned char code) {
  switch (code) {
    case 0x01:
      return "general SOCKS server failure";
    case 0x02:
      return "connection not allowed by ruleset";
    case 0x03:
      return "network unreachable";
    case 0x04:
      return "host unreachable";
    case 0x05:
      return "connection refused";
    case 0x06:
      return "TTL expired";
    case 0x07:
      return "command not supported";
    case 0x08:
      return "address type not supported";
    default:
      return fmt::format("unknown reply code 0x{:02x}", code);
  }
}

Error socksError(std::string_view text) { return Error(fmt::format("SOCKS5 proxy: {}", text)); }

unsigned char byteAt(const std::string& bytes, std::size_t index) {
  return static_cast<unsigned char>(bytes[index]);
}

void appendPort(std::string& out, uint16_t port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
}

}  // namespace

Result<Socks5Handshake> Socks5Handshake::start(const ProxyTarget& proxy,
                                               std::string_view destinationHost,
                                               uint16_t destinationPort) {
  Socks5Handshake handshake;
  if (!proxy.user.empty()) {
    if (proxy.user.size() > 255) return socksError("user name longer than 255 bytes");
    if (proxy.password.size() > 255) return socksError("password longer than 255 bytes");
    handshake.user_ = proxy.user;
    handshake.password_ = proxy.password;
  }

  std::string_view host = noproxy::withoutBrackets(destinationHost);
  std::string& request = handshake.connectRequest_;
  request = {socksVersion, commandConnect, 0x00};
  auto address = noproxy::parseIpAddress(host);
  if (address && address->writtenAsV4) {
    request.push_back(static_cast<char>(atypIPv4));
    for (size_t i = 12; i < 16; ++i) request.push_back(static_cast<char>(address->bytes[i]));
    handshake.destinationForErrors_ = fmt::format("{}:{}", host, destinationPort);
  } else if (address) {
    request.push_back(static_cast<char>(atypIPv6));
    for (unsigned char b : address->bytes) request.push_back(static_cast<char>(b));
    handshake.destinationForErrors_ = fmt::format("[{}]:{}", host, destinationPort);
  } else {
    if (host.empty()) return socksError("empty destination host");
    if (host.size() > 255) return socksError("destination host name longer than 255 bytes");
    request.push_back(static_cast<char>(atypDomain));
    request.push_back(static_cast<char>(host.size()));
    request.append(host);
    handshake.destinationForErrors_ = fmt::format("{}:{}", host, destinationPort);
  }
  appendPort(request, destinationPort);

  if (handshake.user_.empty()) {
    handshake.output_ = {socksVersion, 0x01, static_cast<char>(methodNoAuth)};
  } else {
    handshake.output_ = {socksVersion, 0x02, static_cast<char>(methodNoAuth),
                         static_cast<char>(methodUserPassword)};
  }
  return handshake;
}

std::size_t Socks5Handshake::bytesWanted() const {
  if (step_ == Step::done || step_ == Step::failed) return 0;
  return wanted_ - input_.size();
}

Result<Socks5Handshake::State> Socks5Handshake::feed(std::string_view bytes) {
  while (!bytes.empty() && step_ != Step::done && step_ != Step::failed) {
    std::size_t take = std::min(bytes.size(), wanted_ - input_.size());
    input_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (input_.size() < wanted_) break;
    if (Status status = advance(); !status) {
      step_ = Step::failed;
      error_ = status.error();
      output_.clear();
    }
  }
  if (step_ == Step::failed) return *error_;
  if (step_ == Step::done) {
    leftover_.append(bytes);
    return State::done;
  }
  return State::needMore;
}

// Called with exactly the bytes the current step waited for in input_.
Status Socks5Handshake::advance() {
  switch (step_) {
    case Step::methodReply:
      return onMethodReply();
    case Step::authReply:
      return onAuthReply();
    case Step::replyHead:
      return onReplyHead();
    case Step::replyDomainLength:
      wanted_ = 1 + byteAt(input_, 0) + 2;
      step_ = Step::replyAddress;
      return {};
    case Step::replyAddress:
      input_.clear();
      step_ = Step::done;
      return {};
    case Step::done:
    case Step::failed:
      break;
  }
  return {};
}

Status Socks5Handshake::onMethodReply() {
  unsigned char version = byteAt(input_, 0);
  unsigned char method = byteAt(input_, 1);
  input_.clear();
  if (version != socksVersion) {
    return socksError(fmt::format("unexpected version 0x{:02x} in method reply", version));
  }
  if (method == methodNoAuth) {
    output_ = connectRequest_;
    wanted_ = 4;
    step_ = Step::replyHead;
    return {};
  }
  if (method == methodUserPassword && !user_.empty()) {
    output_ = {authVersion, static_cast<char>(user_.size())};
    output_ += user_;
    output_.push_back(static_cast<char>(password_.size()));
    output_ += password_;
    wanted_ = 2;
    step_ = Step::authReply;
    return {};
  }
  if (method == methodUserPassword) {
    return socksError("proxy requires user-name/password authentication, but none is configured");
  }
  if (method == methodNoneAcceptable) {
    return socksError(user_.empty() ? "no acceptable authentication method (no credentials offered)"
                                    : "no acceptable authentication method");
  }
  return socksError(fmt::format("proxy chose unsupported authentication method 0x{:02x}", method));
}

Status Socks5Handshake::onAuthReply() {
  unsigned char version = byteAt(input_, 0);
  unsigned char status = byteAt(input_, 1);
  input_.clear();
  if (version != authVersion) {
    return socksError(fmt::format("unexpected version 0x{:02x} in authentication reply", version));
  }
  if (status != 0) {
    return socksError(
        fmt::format("user-name/password authentication failed (status 0x{:02x})", status));
  }
  output_ = connectRequest_;
  wanted_ = 4;
  step_ = Step::replyHead;
  return {};
}

Status Socks5Handshake::onReplyHead() {
  unsigned char version = byteAt(input_, 0);
  unsigned char reply = byteAt(input_, 1);
  unsigned char addressType = byteAt(input_, 3);
  input_.clear();
  if (version != socksVersion) {
    return socksError(fmt::format("unexpected version 0x{:02x} in connect reply", version));
  }
  if (reply != 0) {
    return socksError(
        fmt::format("connect to {} failed: {}", destinationForErrors_, replyCodeText(reply)));
  }
  switch (addressType) {
    case atypIPv4:
      wanted_ = 4 + 2;
      step_ = Step::replyAddress;
      return {};
    case atypIPv6:
      wanted_ = 16 + 2;
      step_ = Step::replyAddress;
      return {};
    case atypDomain:
      wanted_ = 1;
      step_ = Step::replyDomainLength;
      return {};
    default:
      return socksError(
          fmt::format("unsupported address type 0x{:02x} in connect reply", addressType));
  }
}

}  // namespace quillmar::mqtt
