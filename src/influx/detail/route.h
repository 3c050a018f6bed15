#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "core/errors.h"
#include "influx/http.h"

namespace quillmar::influx::detail {

// Where the request goes: the server itself, or the proxy. A plain-HTTP
// request is sent to the proxy with the whole URL as its target; an https one
// goes through a CONNECT tunnel that the proxy opens to the server, with TLS
// end to end inside it.
struct Route {
  std::string host;  // to resolve: a name or an address without brackets
  uint16_t port = 0;
  bool viaProxy = false;
  bool tls = false;
  std::string target;           // "/api/v2/write?..." or, to a plain proxy, the whole URL
  std::string hostHeader;       // the server's host and port, as in the URL
  std::string serverName;       // the server's host as in the URL, for SNI and the name check
  std::string proxyCredential;  // "Basic ..." when the proxy URL holds a user
  bool tunnel() const { return viaProxy && tls; }
  std::string key() const {
    return fmt::format("{}{} {} {}", tls ? "https://" : "http://", hostHeader, host, port);
  }
};

// The route of the request: its URL and its proxy, parsed and checked.
Result<Route> routeFor(const HttpPost& request);

}  // namespace quillmar::influx::detail
