#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <memory>

#include "influx/detail/post.h"
#include "influx/http.h"

namespace quillmar::influx::detail {

// Reads the body: kept (up to the cap) for an unsuccessful answer, read and
// dropped for a successful one, so that the connection can serve the next
// request. Returns whether the body was read to its end.
// Defined for the two streams of a Connection.
template <typename Stream>
boost::asio::awaitable<bool> readBody(
    std::shared_ptr<Post> post, Stream& stream, boost::beast::flat_buffer& buffer,
    boost::beast::http::response_parser<boost::beast::http::buffer_body>& parser,
    HttpAnswer& answer);

}  // namespace quillmar::influx::detail
