#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "influx/detail/post.h"

namespace quillmar::influx::detail {

// Asks the proxy for a tunnel to the server. Its credentials go with this
// request only, never through the tunnel to the server.
boost::asio::awaitable<bool> openTunnel(std::shared_ptr<Post> post);

}  // namespace quillmar::influx::detail
