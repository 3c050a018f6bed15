#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "influx/detail/post.h"

namespace quillmar::influx::detail {

// Starts the post on the executor: a kept-alive connection or a new one,
// the request and its answer, and the connection back to the pool when it
// can serve another request. A post whose coroutine ended on an
// exception (memory that could not be had) still ends, with the reason: its
// caller is owed an outcome.
void spawnPost(const boost::asio::any_io_executor& executor, std::shared_ptr<Post> post);

}  // namespace quillmar::influx::detail
