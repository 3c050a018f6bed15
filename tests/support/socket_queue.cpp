#include "support/socket_queue.h"

#include <fstream>
#include <sstream>
#include <string>

namespace quillmar::testing {
namespace {

// The port of an address as /proc/net/tcp writes it: "0100007F:D2AF".
unsigned long portOf(const std::string& address) {
  return std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16);
}

}  // namespace

std::optional<std::size_t> unreadBytesOn(uint16_t localPort, uint16_t remotePort) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream lines(table);
    std::string line;
    std::getline(lines, line);  // the column heads
    while (std::getline(lines, line)) {
      // sl local_address rem_address st tx_queue:rx_queue ...
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      if (portOf(local) != localPort || portOf(remote) != remotePort) continue;
      return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return std::nullopt;
}

}  // namespace quillmar::testing
