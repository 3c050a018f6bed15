#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "influx/detail/post.h"

namespace quillmar::influx::detail {

// Looks the host up, connects within the connect time limit, and opens the
// tunnel and TLS where the route needs them.
boost::asio::awaitable<bool> connect(std::shared_ptr<Post> post);

}  // namespace quillmar::influx::detail
