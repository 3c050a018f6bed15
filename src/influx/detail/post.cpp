#include "influx/detail/post.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <utility>

#include "core/text.h"

namespace quillmar::influx::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

Error postError(const std::string& url, std::string_view reason, std::error_code code) {
  return Error(fmt::format("Post \"{}\": {}", url, reason), code);
}

Post::Post(asio::io_context& io, HttpSettings limits, std::string postURL, Route where,
           std::shared_ptr<ConnectionPool> connections,
           std::shared_ptr<asio::ssl::context> tlsContext, HttpClient::PostDone done)
    : settings(limits),
      url(std::move(postURL)),
      route(std::move(where)),
      pool(std::move(connections)),
      tls(std::move(tlsContext)),
      deadline(std::chrono::steady_clock::now() + limits.timeout),
      lookupWake(io),
      onFinish(std::move(done)) {
  connection.plain = std::make_unique<beast::tcp_stream>(io);
}

void Post::finish(Result<HttpAnswer> result) {
  if (std::exchange(ended, true)) return;
  auto done = std::move(onFinish);
  done(std::move(result));
}

void Post::fail(std::string_view reason, std::error_code code) {
  finish(postError(url, reason, code));
}

void Post::cancel() {
  fail("context canceled");
  lookupWake.cancel();
  if (connection.plain || connection.tls) connection.tcp().close();
}

std::string Post::timedOut() const {
  return fmt::format("timed out after {} ms", settings.timeout.count());
}

std::string Post::reasonOf(const boost::system::error_code& ec) const {
  if (ec == beast::error::timeout) return timedOut();
  if (ec == asio::error::eof || ec == http::error::end_of_stream) {
    return "connection closed by the server";
  }
  return lowered(ec.message());
}

std::string Post::connectFailure(std::string_view reason) const {
  std::string text = fmt::format("dial tcp {}:{}: {}", route.host, route.port, reason);
  // Through a proxy, a connection that cannot be made is the one to the proxy.
  return route.viaProxy ? "proxy: " + text : text;
}

namespace {

// A header value may not hold control bytes other than the tab: a line break
// would start a header of its own, and a NUL would cut the value.
bool isValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

}  // namespace

Result<std::shared_ptr<Post>> preparePost(boost::asio::io_context& io, HttpSettings settings,
                                          const HttpPost& request,
                                          std::shared_ptr<ConnectionPool> pool,
                                          std::shared_ptr<boost::asio::ssl::context> tls,
                                          HttpClient::PostDone& done) {
  Result<Route> route = routeFor(request);
  if (!route) return postError(request.url, route.error().message());
  for (const auto& [name, value] : request.headers) {
    if (!isValidHeaderValue(value)) {
      return postError(request.url, fmt::format("invalid header field value for \"{}\"", name));
    }
  }
  auto post = std::make_shared<Post>(io, settings, request.url, *route, std::move(pool),
                                     std::move(tls), std::move(done));
  post->request = http::request<http::string_body>(http::verb::post, route->target, 11);
  post->request.set(http::field::host, route->hostHeader);
  for (const auto& [name, value] : request.headers) post->request.insert(name, value);
  if (!route->proxyCredential.empty() && !route->tunnel()) {
    post->request.set(http::field::proxy_authorization, route->proxyCredential);
  }
  post->request.body() = std::string(request.body);
  post->request.prepare_payload();
  return post;
}

}  // namespace quillmar::influx::detail
