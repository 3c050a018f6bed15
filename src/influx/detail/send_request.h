#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "influx/detail/post.h"
#include "influx/http.h"

namespace quillmar::influx::detail {

// Sends the request and reads the answer on a connection that is ready for
// it. Returns whether the connection can serve another request.
// Defined for the two streams of a Connection.
template <typename Stream>
boost::asio::awaitable<bool> sendAndReceive(std::shared_ptr<Post> post, Stream& stream,
                                            std::optional<HttpAnswer>& received);

}  // namespace quillmar::influx::detail
