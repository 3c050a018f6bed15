#pragma once

// A host name lookup that a connection attempt can walk away from.
// getaddrinfo cannot be cancelled, and Asio's resolver runs it on a thread the
// attempt would have to wait for; here it runs on a thread of its own, and an
// attempt that gives up (deadline, disconnection) goes on at once while the
// lookup ends by itself.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "core/errors.h"

namespace quillmar {

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

// What runs on the lookup's thread: the addresses of `host`, or why there
// are none. A plain function: an abandoned lookup keeps nothing of its caller's.
using BlockingLookup = Result<Endpoints> (*)(const std::string& host, uint16_t port);

// getaddrinfo, its failures worded as gai_strerror words them.
Result<Endpoints> getaddrinfoLookup(const std::string& host, uint16_t port);

// The addresses of `host` (an address literal is taken as it is), from
// `blocking` on a thread of its own. Cancelling `wake` abandons the lookup: the
// result is then an error ("lookup abandoned"), and the thread, when it ends,
// touches neither `wake` nor the executor.
boost::asio::awaitable<Result<Endpoints>> lookUp(std::string host, uint16_t port,
                                                 boost::asio::steady_timer& wake,
                                                 BlockingLookup blocking = getaddrinfoLookup);

}  // namespace quillmar
