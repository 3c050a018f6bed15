#include "influx/detail/send_request.h"

#include <fmt/format.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "influx/detail/connection.h"
#include "influx/detail/read_body.h"
#include "influx/write_error.h"

namespace quillmar::influx::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

HttpAnswer answerFrom(const http::response_parser<http::buffer_body>& parser) {
  const auto& head = parser.get();
  HttpAnswer answer;
  answer.statusCode = static_cast<int>(head.result_int());
  const std::string_view reason = head.reason();
  answer.statusText = reason.empty() ? std::to_string(answer.statusCode)
                                     : fmt::format("{} {}", answer.statusCode, reason);
  for (const auto& field : head) {
    answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return answer;
}

}  // namespace

template <typename Stream>
asio::awaitable<bool> sendAndReceive(std::shared_ptr<Post> post, Stream& stream,
                                     std::optional<HttpAnswer>& received) {
  post->limitNextOperation();
  auto written = co_await http::async_write(stream, post->request, asTuple);
  if (error_code ec = std::get<0>(written)) {
    post->fail(fmt::format("sending the request: {}", post->reasonOf(ec)), WriteError::noAnswer);
    co_return false;
  }

  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::buffer_body>> parser;
  // Interim 1xx answers come before the real one.
  for (bool interim = true; interim;) {
    parser.emplace();
    parser->body_limit(boost::none);  // readBody applies its own cap
    post->limitNextOperation();
    auto head = co_await http::async_read_header(stream, buffer, *parser, asTuple);
    if (error_code ec = std::get<0>(head)) {
      post->fail(fmt::format("reading the answer: {}", post->reasonOf(ec)), WriteError::noAnswer);
      co_return false;
    }
    interim = parser->get().result_int() / 100 == 1;
  }
  HttpAnswer answer = answerFrom(*parser);
  const bool bodyRead = co_await readBody(post, stream, buffer, *parser, answer);
  const bool reusable = bodyRead && parser->get().keep_alive() && !post->finished();
  received = std::move(answer);
  co_return reusable;
}

template asio::awaitable<bool> sendAndReceive(std::shared_ptr<Post>, beast::tcp_stream&,
                                              std::optional<HttpAnswer>&);
template asio::awaitable<bool> sendAndReceive(std::shared_ptr<Post>, TlsStream&,
                                              std::optional<HttpAnswer>&);

}  // namespace quillmar::influx::detail
