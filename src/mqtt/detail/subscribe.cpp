// Sending a SUBSCRIBE and binding its handler.
#include "mqtt/client_error.h"
#include "mqtt/detail/client_impl.h"

namespace quillmar::mqtt {

void Client::Impl::startSubscribe(const TokenPtr& token, const std::string& filter, uint8_t qos,
                                  const std::shared_ptr<const MessageHandler>& handler) {
  if (state != State::connected || !link) {
    token->complete(subscribeStateError(state));
    return;
  }
  bind(filter, handler);
  auto subscribe = session.subscribe(filter, qos, token);
  if (!subscribe) {
    token->complete(subscribe.error());
    return;
  }
  uint16_t packetId = subscribe->packetId;
  OutgoingPacket packet;
  packet.bytes = std::move(subscribe->bytes);
  packet.handoverDeadline = Clock::now() + settings.timings.writeTimeout;
  packet.onHandoverTimeout = [self = shared_from_this(), packetId] {
    if (auto abandoned = self->session.abandonSubscribe(packetId)) {
      (*abandoned)->complete(Error("subscribe was broken by timeout", ClientError::timeout));
    }
  };
  packet.onDone = [weak = weak_from_this(), packetId](const std::optional<Error>& error) {
    // Not written: the connection is lost, which fails the subscription.
    if (auto self = weak.lock(); self && !error) self->awaitSuback(packetId);
  };
  link->send(std::move(packet));
}

void Client::Impl::bind(const std::string& filter,
                        const std::shared_ptr<const MessageHandler>& handler) {
  for (auto& binding : bindings) {
    if (binding.first == filter) {
      binding.second = handler;
      return;
    }
  }
  bindings.emplace_back(filter, handler);
}

void Client::Impl::failPendingSubscribes(const Error& error) {
  for (auto& failed : session.failPendingSubscribes(error)) {
    failed.token->complete(std::move(failed.error));
  }
}

}  // namespace quillmar::mqtt
