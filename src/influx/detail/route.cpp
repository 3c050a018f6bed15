#include "influx/detail/route.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/url.hpp>
#include <charconv>
#include <optional>

namespace quillmar::influx::detail {

namespace urls = boost::urls;

namespace {

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(std::max(written, 0)));
  return out;
}

// The URL's port, or the scheme's own when it names none; none when the port
// does not fit in 16 bits (which getaddrinfo would take modulo 65536).
std::optional<uint16_t> portOf(const urls::url_view& url, uint16_t schemePort) {
  if (!url.has_port()) return schemePort;
  const std::string_view text = url.port();
  uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

}  // namespace

Result<Route> routeFor(const HttpPost& request) {
  const auto url = urls::parse_uri(request.url);
  if (!url || (url->scheme_id() != urls::scheme::http && url->scheme_id() != urls::scheme::https) ||
      url->encoded_host().empty()) {
    return Error("not an http or https URL");
  }
  Route route;
  route.tls = url->scheme_id() == urls::scheme::https;
  route.hostHeader = std::string(url->encoded_host_and_port());
  route.serverName = std::string(url->encoded_host());
  route.target = url->encoded_target().empty() ? "/" : std::string(url->encoded_target());
  route.host = url->host_address();
  const std::optional<uint16_t> port = portOf(*url, route.tls ? 443 : 80);
  if (!port) return Error(fmt::format("invalid port \"{}\"", std::string(url->port())));
  route.port = *port;
  if (request.proxy.empty()) return route;

  // A proxy named without a scheme is a plain-HTTP one.
  std::string proxyText = request.proxy;
  if (proxyText.find("://") == std::string::npos) proxyText = "http://" + proxyText;
  const auto proxy = urls::parse_uri(proxyText);
  if (!proxy || proxy->encoded_host().empty()) return Error("proxy: invalid proxy URL");
  if (proxy->scheme_id() != urls::scheme::http) {
    return Error(fmt::format("proxy: unsupported proxy scheme \"{}\"", proxy->scheme()));
  }
  route.viaProxy = true;
  if (!route.tls) route.target = std::string(url->buffer());
  const std::optional<uint16_t> proxyPort = portOf(*proxy, 80);
  if (!proxyPort) return Error("proxy: invalid proxy URL");
  route.host = proxy->host_address();
  route.port = *proxyPort;
  if (proxy->has_userinfo()) {
    route.proxyCredential = "Basic " + base64(proxy->user() + ":" + proxy->password());
  }
  return route;
}

}  // namespace quillmar::influx::detail
