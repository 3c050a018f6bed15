#include "influx/detail/read_body.h"

#include <algorithm>
#include <boost/beast/http/read.hpp>
#include <tuple>

#include "influx/detail/connection.h"

namespace quillmar::influx::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

template <typename Stream>
asio::awaitable<bool> readBody(std::shared_ptr<Post> post, Stream& stream,
                               beast::flat_buffer& buffer,
                               http::response_parser<http::buffer_body>& parser,
                               HttpAnswer& answer) {
  const bool keep = !answer.successful();
  char chunk[16384];
  size_t drained = 0;
  while (!parser.is_done()) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    post->limitNextOperation();
    auto read = co_await http::async_read(stream, buffer, parser, asTuple);
    error_code ec = std::get<0>(read);
    if (ec == http::error::need_buffer) ec = {};
    const size_t got = sizeof chunk - parser.get().body().size;
    if (ec) {
      if (keep) answer.bodyError = Error(post->reasonOf(ec));
      co_return false;
    }
    drained += got;
    if (keep) answer.body.append(chunk, std::min(got, kMaxErrorBody - answer.body.size()));
    if (drained > kMaxErrorBody) {
      answer.bodyCut = keep;
      co_return false;
    }
  }
  co_return true;
}

template asio::awaitable<bool> readBody(std::shared_ptr<Post>, beast::tcp_stream&,
                                        beast::flat_buffer&,
                                        http::response_parser<http::buffer_body>&, HttpAnswer&);
template asio::awaitable<bool> readBody(std::shared_ptr<Post>, TlsStream&, beast::flat_buffer&,
                                        http::response_parser<http::buffer_body>&, HttpAnswer&);

}  // namespace quillmar::influx::detail
