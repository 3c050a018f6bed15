#include "influx/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>

namespace quillmar {

namespace {

std::string firstSet(const EnvLookup& getenv, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = getenv(name);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return {};
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

std::string_view withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped into IPv6), so one prefix
// comparison serves both families.
struct Address {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

std::optional<Address> parseAddress(std::string_view text) {
  const std::string host(withoutBrackets(text));
  Address address;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    address.v4 = true;
    address.bytes[10] = address.bytes[11] = 0xff;
    std::memcpy(address.bytes.data() + 12, &v4, 4);
    return address;
  }
  if (inet_pton(AF_INET6, host.c_str(), address.bytes.data()) != 1) return std::nullopt;
  static constexpr std::array<unsigned char, 12> kV4Mapped{0, 0, 0, 0, 0,    0,
                                                           0, 0, 0, 0, 0xff, 0xff};
  address.v4 = std::equal(kV4Mapped.begin(), kV4Mapped.end(), address.bytes.begin());
  return address;
}

bool isLoopback(std::string_view host) {
  if (host == "localhost") return true;
  const std::optional<Address> address = parseAddress(host);
  if (!address) return false;
  if (address->v4) return address->bytes[12] == 127;
  static constexpr std::array<unsigned char, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  return address->bytes == kV6Loopback;
}

bool inRange(const Address& address, const Address& network, int prefixBits) {
  for (int bit = 0; bit < prefixBits; ++bit) {
    const int mask = 0x80 >> (bit % 8);
    if ((address.bytes[bit / 8] & mask) != (network.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

bool matchesCidr(std::string_view entry, const std::optional<Address>& host) {
  const size_t slash = entry.find('/');
  const std::optional<Address> network = parseAddress(entry.substr(0, slash));
  int bits = -1;
  const std::string_view bitsText = entry.substr(slash + 1);
  const auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (!network || !host || ec != std::errc() || end != bitsText.data() + bitsText.size()) {
    return false;
  }
  const int maxBits = network->v4 ? 32 : 128;
  if (bits < 0 || bits > maxBits || network->v4 != host->v4) return false;
  return inRange(*host, *network, network->v4 ? bits + 96 : bits);
}

// Splits "name:port" or "[v6]:port"; a bare IPv6 address has no port.
std::pair<std::string_view, std::string_view> splitPort(std::string_view entry) {
  if (entry.starts_with('[')) {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) return {entry, {}};
    const std::string_view rest = entry.substr(close + 1);
    return {entry.substr(1, close - 1), rest.starts_with(':') ? rest.substr(1) : rest};
  }
  const size_t colon = entry.find(':');
  if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos) {
    return {entry, {}};
  }
  return {entry.substr(0, colon), entry.substr(colon + 1)};
}

bool matchesEntry(std::string_view entry, std::string_view host,
                  const std::optional<Address>& hostAddress, int port) {
  if (entry == "*") return true;
  if (entry.find('/') != std::string_view::npos) return matchesCidr(entry, hostAddress);
  auto [name, portText] = splitPort(entry);
  if (!portText.empty() && portText != std::to_string(port)) return false;
  if (const std::optional<Address> address = parseAddress(name)) {
    return hostAddress && hostAddress->bytes == address->bytes;
  }
  if (name.starts_with("*.")) name.remove_prefix(1);
  if (name.starts_with('.')) return host.ends_with(name);
  return host == name || (host.size() > name.size() && host.ends_with(name) &&
                          host[host.size() - name.size() - 1] == '.');
}

}  // namespace

std::string_view proxyPassword(std::string_view proxy) {
  if (const size_t scheme = proxy.find("://"); scheme != std::string_view::npos) {
    proxy.remove_prefix(scheme + 3);
  }
  const size_t at = proxy.rfind('@');
  if (at == std::string_view::npos) return {};
  const std::string_view userInfo = proxy.substr(0, at);
  const size_t colon = userInfo.find(':');
  return colon == std::string_view::npos ? std::string_view() : userInfo.substr(colon + 1);
}

std::string httpProxyFor(std::string_view rawHost, int port, const EnvLookup& getenv) {
  const std::string proxy = firstSet(getenv, "HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return {};
  const std::string host = lowered(withoutBrackets(rawHost));
  if (isLoopback(host)) return {};

  const std::optional<Address> hostAddress = parseAddress(host);
  const std::string noProxy = lowered(firstSet(getenv, "NO_PROXY", "no_proxy"));
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view entry = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!entry.empty() && matchesEntry(entry, host, hostAddress, port)) return {};
  }
  return proxy;
}

}  // namespace quillmar
