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

// The addresses of `host` (an address literal is taken as it is). Cancelling
// `wake` abandons the lookup: the result is then an error ("lookup abandoned").
boost::asio::awaitable<Result<Endpoints>> lookUp(std::string host, uint16_t port,
                                                 boost::asio::steady_timer& wake);

}  // namespace quillmar
