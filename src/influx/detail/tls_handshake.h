#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "influx/detail/post.h"

namespace quillmar::influx::detail {

// TLS over the TCP connection (direct or tunnelled), verified against the
// trust anchors of the context and the host name (or address) of the URL.
boost::asio::awaitable<bool> startTLS(std::shared_ptr<Post> post);

}  // namespace quillmar::influx::detail
