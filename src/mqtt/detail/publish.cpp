// Handing a QoS 0 PUBLISH to the link.
#include "mqtt/client_error.h"
#include "mqtt/detail/client_impl.h"

namespace quillmar::mqtt {

// Completes the token at once with the state's error, or as not connected without a link;
// otherwise the link receives bytes and token, with writeTimeout from now as handover deadline.
void Client::Impl::startPublish(const TokenPtr& token, std::string bytes) {
  if (auto refused = publishStateError(state); refused || !link) {
    token->complete(refused ? *refused : notConnected());
    return;
  }
  OutgoingPacket packet;
  packet.bytes = std::move(bytes);
  packet.handoverDeadline = Clock::now() + settings.timings.writeTimeout;
  packet.publication = token;
  link->send(std::move(packet));
}

}  // namespace quillmar::mqtt
