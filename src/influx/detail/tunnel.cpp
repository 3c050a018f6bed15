#include "influx/detail/tunnel.h"

#include <fmt/format.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <string>
#include <tuple>

namespace quillmar::influx::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

asio::awaitable<bool> openTunnel(std::shared_ptr<Post> post) {
  beast::tcp_stream& stream = *post->connection.plain;
  http::request<http::empty_body> connectRequest(http::verb::connect, post->route.hostHeader, 11);
  connectRequest.set(http::field::host, post->route.hostHeader);
  if (!post->route.proxyCredential.empty()) {
    connectRequest.set(http::field::proxy_authorization, post->route.proxyCredential);
  }
  post->limitNextOperation();
  auto written = co_await http::async_write(stream, connectRequest, asTuple);
  if (error_code ec = std::get<0>(written)) {
    post->fail(fmt::format("proxy: sending CONNECT: {}", post->reasonOf(ec)));
    co_return false;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> answer;
  answer.skip(true);  // a tunnel's answer has no body, whatever its headers say
  post->limitNextOperation();
  auto read = co_await http::async_read_header(stream, buffer, answer, asTuple);
  if (error_code ec = std::get<0>(read)) {
    post->fail(fmt::format("proxy: reading the CONNECT answer: {}", post->reasonOf(ec)));
    co_return false;
  }
  const auto status = answer.get().result_int();
  if (status / 100 != 2) {
    post->fail(
        fmt::format("proxy: CONNECT answered {} {}", status, std::string(answer.get().reason())));
    co_return false;
  }
  // The server speaks first only once TLS has begun, so nothing may follow.
  if (buffer.size() != 0) {
    post->fail("proxy: unexpected bytes after the CONNECT answer");
    co_return false;
  }
  co_return true;
}

}  // namespace quillmar::influx::detail
