#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace quillmar::mqtt {

// Where the client connects, taken from its one broker URL.
struct BrokerAddress {
  bool tls = true;         // "ssl://"; "tcp://" is plain MQTT
  std::string serverName;  // the host exactly as written, IPv6 brackets included
  std::string dialHost;    // the host to resolve: brackets removed, percent-decoded
  uint16_t port = 0;
};

// Fails with "no servers defined to connect to" when `url` is no URL with a host
// and a port (an IPv6 literal needs brackets), with a network error for a port
// past 65535, and names the scheme when it is neither "ssl" nor "tcp".
Result<BrokerAddress> parseBrokerURL(std::string_view url);

}  // namespace quillmar::mqtt
