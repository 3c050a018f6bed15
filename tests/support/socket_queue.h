#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quillmar::testing {

// The bytes that wait unread in the receive queue of this machine's TCP
// connection from `localPort` to `remotePort` (/proc/net/tcp and tcp6); none
// when there is no such connection.
std::optional<std::size_t> unreadBytesOn(uint16_t localPort, uint16_t remotePort);

}  // namespace quillmar::testing
