#include "mqtt/detail/broker_address.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>

#include "mqtt/client_error.h"

namespace quillmar::mqtt {

Result<BrokerAddress> parseBrokerURL(std::string_view url) {
  Error noServers("no servers defined to connect to", ClientError::noServers);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->encoded_host().empty() || !parsed->has_port()) return noServers;
  if (parsed->port().empty()) return noServers;
  // A URL may carry any digits as its port; one past 16 bits cannot be dialled.
  std::string_view portText = parsed->port();
  unsigned long port = 0;
  auto [end, failure] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (failure != std::errc() || end != portText.data() + portText.size() || port > 0xffff) {
    return Error::wrap("network Error ", Error(fmt::format("invalid port {}", portText)),
                       ClientError::network);
  }
  BrokerAddress address;
  std::string scheme(parsed->scheme());
  if (scheme == "ssl") {
    address.tls = true;
  } else if (scheme == "tcp") {
    address.tls = false;
  } else {
    return Error(fmt::format("unsupported scheme \"{}\" in broker address", scheme),
                 ClientError::noServers);
  }
  std::string_view hostAndPort = parsed->encoded_host_and_port();
  address.serverName = std::string(hostAndPort.substr(0, hostAndPort.rfind(':')));
  address.dialHost = parsed->host_address();
  address.port = static_cast<uint16_t>(port);
  return address;
}

}  // namespace quillmar::mqtt
