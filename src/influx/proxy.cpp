#include "influx/proxy.h"

#include <array>
#include <optional>

#include "core/text.h"
#include "net/no_proxy.h"

namespace quillmar {

namespace {

std::string firstSet(const EnvLookup& getenv, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = getenv(name);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return {};
}

using noproxy::IpAddress;
using noproxy::parseIpAddress;
using noproxy::withoutBrackets;

bool isLoopback(std::string_view host) {
  if (host == "localhost") return true;
  const std::optional<IpAddress> address = parseIpAddress(host);
  if (!address) return false;
  if (address->mapsV4()) return address->bytes[12] == 127;
  static constexpr std::array<unsigned char, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  return address->bytes == kV6Loopback;
}

// An IPv6 literal of the ::ffff:a.b.c.d form counts as the IPv4 address it maps.
bool matchesCidr(std::string_view entry, const std::optional<IpAddress>& host) {
  const size_t slash = entry.find('/');
  const std::optional<IpAddress> network = parseIpAddress(entry.substr(0, slash));
  const std::optional<unsigned> bits = noproxy::parsePrefixLength(entry.substr(slash + 1), 128);
  if (!network || !host || !bits) return false;
  const bool v4 = network->mapsV4();
  if (*bits > (v4 ? 32u : 128u) || v4 != host->mapsV4()) return false;
  return noproxy::samePrefix(*host, *network, v4 ? *bits + 96 : *bits);
}

bool matchesEntry(std::string_view entry, std::string_view host,
                  const std::optional<IpAddress>& hostAddress, int port) {
  if (entry == "*") return true;
  if (entry.find('/') != std::string_view::npos) return matchesCidr(entry, hostAddress);
  auto [name, portText] = noproxy::splitHostPort(entry);
  if (portText && !portText->empty() && *portText != std::to_string(port)) return false;
  if (const std::optional<IpAddress> address = parseIpAddress(name)) {
    return hostAddress && hostAddress->bytes == address->bytes;
  }
  if (name.starts_with("*.")) name.remove_prefix(1);
  if (name.starts_with('.')) return host.ends_with(name);
  return host == name || (host.size() > name.size() && host.ends_with(name) &&
                          host[host.size() - name.size() - 1] == '.');
}

// The proxy named by `upper` or `lower` for `rawHost`, unless the host is a
// loopback one or NO_PROXY covers it.
std::string proxyFromEnvironment(const char* upper, const char* lower, std::string_view rawHost,
                                 int port, const EnvLookup& getenv) {
  const std::string proxy = firstSet(getenv, upper, lower);
  if (proxy.empty()) return {};
  const std::string host = lowered(withoutBrackets(rawHost));
  if (isLoopback(host)) return {};

  const std::optional<IpAddress> hostAddress = parseIpAddress(host);
  const std::string noProxy = lowered(firstSet(getenv, "NO_PROXY", "no_proxy"));
  for (std::string_view entry : noproxy::listEntries(noProxy, ",")) {
    if (matchesEntry(entry, host, hostAddress, port)) return {};
  }
  return proxy;
}

}  // namespace

std::string httpProxyFor(std::string_view host, int port, const EnvLookup& getenv) {
  return proxyFromEnvironment("HTTP_PROXY", "http_proxy", host, port, getenv);
}

std::string httpsProxyFor(std::string_view host, int port, const EnvLookup& getenv) {
  return proxyFromEnvironment("HTTPS_PROXY", "https_proxy", host, port, getenv);
}

}  // namespace quillmar
