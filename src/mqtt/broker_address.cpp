#include "mqtt/broker_address.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace quillmar::mqtt {

Result<BrokerAddress> parseBrokerURL(std::string_view url) {
  Error noServers("no servers defined to connect to", "no-servers");
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->encoded_host().empty() || !parsed->has_port()) return noServers;
  // port_number() is 0 for a port that does not fit 16 bits.
  if (parsed->port().empty() || (parsed->port_number() == 0 && parsed->port() != "0")) {
    return noServers;
  }
  BrokerAddress address;
  std::string scheme(parsed->scheme());
  if (scheme == "ssl") {
    address.tls = true;
  } else if (scheme == "tcp") {
    address.tls = false;
  } else {
    return Error(fmt::format("unsupported scheme \"{}\" in broker address", scheme), "no-servers");
  }
  std::string_view hostAndPort = parsed->encoded_host_and_port();
  address.serverName = std::string(hostAndPort.substr(0, hostAndPort.rfind(':')));
  address.dialHost = parsed->host_address();
  address.port = parsed->port_number();
  return address;
}

}  // namespace quillmar::mqtt
