#pragma once

// One connection attempt: dial (TCP, optionally through a SOCKS5 proxy, then
// TLS), send CONNECT, read the first packet, which must be a CONNACK.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/errors.h"
#include "mqtt/detail/broker_address.h"
#include "mqtt/detail/packet.h"
#include "mqtt/detail/transport.h"

namespace quillmar::mqtt {

struct AttemptRequest {
  BrokerAddress address;
  std::shared_ptr<boost::asio::ssl::context> tls;
  ProtocolVersion version = ProtocolVersion::mqtt311;
  std::string clientId;
  uint16_t keepAliveSeconds = 30;
  bool cleanSession = true;
  std::chrono::milliseconds dialTimeout{30'000};
  std::chrono::milliseconds connectTimeout{30'000};
};

struct AttemptOutcome {
  std::optional<Error> error;  // none: connected
  bool dialed = false;         // the network connection was opened (fall-back may follow)
  Transport transport;
  PacketDecoder decoder;  // may already hold bytes the broker sent after CONNACK
};

// Lets the client stop an attempt in progress (a requested disconnection): it
// abandons a running lookup and closes the connection being made. Executor only.
class AttemptControl {
 public:
  void interrupt();
  bool interrupted() const { return interrupted_; }

  // Used by the attempt.
  void attach(boost::asio::steady_timer* lookupWake, Transport* transport);
  void detach();

 private:
  boost::asio::steady_timer* lookupWake_ = nullptr;
  Transport* transport_ = nullptr;
  bool interrupted_ = false;
};

// Runs one attempt at the given protocol version, bounded by the dial and
// connect timeouts of the request.
boost::asio::awaitable<AttemptOutcome> attemptConnection(
    std::shared_ptr<const AttemptRequest> request, std::shared_ptr<AttemptControl> control);

Error connackRefusal(uint8_t returnCode);

}  // namespace quillmar::mqtt
