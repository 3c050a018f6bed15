#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quillmar {

// Reads an environment variable; null when unset. Tests pass their own.
using EnvLookup = std::function<const char*(const char* name)>;

// The proxy for plain-HTTP requests to `host` (a name or an IP address, IPv6
// with or without brackets) on `port`, from HTTP_PROXY or http_proxy and
// NO_PROXY or no_proxy (upper case first); empty for a direct connection.
// localhost and loopback addresses are always reached directly. NO_PROXY holds
// comma-separated entries: "*" (everything), an IP address or CIDR range, or a
// domain name that matches itself and its subdomains ("*.name" and ".name":
// subdomains only); names and addresses may carry a port.
std::string httpProxyFor(std::string_view host, int port, const EnvLookup& getenv);

// The same for https requests, from HTTPS_PROXY or https_proxy, by the same
// NO_PROXY and loopback rules. The proxy is a plain-HTTP one that opens a
// CONNECT tunnel; TLS runs inside it, end to end with the server.
std::string httpsProxyFor(std::string_view host, int port, const EnvLookup& getenv);

}  // namespace quillmar
