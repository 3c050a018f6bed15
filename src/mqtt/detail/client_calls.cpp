// The client's public calls: checked on the calling thread, then carried out
// on the executor.
#include "mqtt/client_error.h"
#include "mqtt/detail/client_impl.h"
#include "mqtt/detail/topic_match.h"

namespace quillmar::mqtt {

namespace {

// What a publication or subscription can be refused for before the state is
// looked at: the same for every state.
Status checkPublication(const std::string& topic, uint8_t qos) {
  if (qos > 2) return Error("invalid QoS");
  if (qos != 0) return Error("only QoS 0 publications are supported");
  if (topic.empty()) return Error("invalid Topic; empty string", ClientError::invalidTopic);
  if (hasWildcard(topic)) {
    return Error("invalid Topic; wildcards are not allowed in a topic name");
  }
  return {};
}

}  // namespace

Client::Impl::Impl(Client& owner, Settings settingsIn)
    : client(owner),
      settings(std::move(settingsIn)),
      io(settings.io ? settings.io : std::make_shared<IoThread>()),
      ownsIo(!settings.io),
      schedule({.step = settings.timings.reconnectStep,
                .lossAllowance = settings.timings.lossAllowance,
                .connectTimeout = settings.timings.connectTimeout,
                .maxWait = settings.timings.maxReconnectInterval},
               uniformJitter(settings.timings.reconnectJitter)),
      session({settings.timings.keepAlive, settings.timings.pingTimeout}),
      reconnectTimer(io->context()),
      subackTimer(io->context()) {}

TokenPtr Client::Impl::connect() {
  auto token = newToken();
  onExecutor([self = shared_from_this(), token] { self->startConnect(token); });
  return token;
}

std::optional<Error> Client::Impl::subscriptionRefused(const std::string& filter,
                                                       uint8_t qos) const {
  State seen = publicState.load();
  if (seen != State::connected) return subscribeStateError(seen);
  if (auto valid = validateFilter(filter); !valid) return valid.error();
  if (qos > 2) return Error("invalid QoS");
  return std::nullopt;
}

TokenPtr Client::Impl::subscribe(std::string filter, uint8_t qos, MessageHandler handler) {
  if (auto refused = subscriptionRefused(filter, qos)) return completed(*refused);
  auto token = newToken();
  auto bound = std::make_shared<const MessageHandler>(std::move(handler));
  onExecutor([self = shared_from_this(), token, filter = std::move(filter), qos, bound] {
    self->startSubscribe(token, filter, qos, bound);
  });
  return token;
}

TokenPtr Client::Impl::subscribeRetrying(std::string filter, uint8_t qos, MessageHandler handler,
                                         SubscribeOutcomeHandler onOutcome) {
  auto retried = std::make_shared<RetriedSubscription>(
      io->context(), std::move(filter), qos, std::move(handler), std::move(onOutcome),
      settings.timings.subscribeRetryStep, settings.timings.maxSubscribeRetryInterval);
  if (auto refused = subscriptionRefused(retried->filter, qos)) {
    reportOutcome(*retried, refused);
    return completed(*refused);
  }
  retried->first = newToken();
  onExecutor([self = shared_from_this(), retried] {
    // Tied to the connection it is first sent on; none: it fails at once.
    retried->connection = self->connectionNumber;
    self->sendRetried(retried);
  });
  return retried->first;
}

TokenPtr Client::Impl::publish(std::string topic, uint8_t qos, bool retain, std::string payload) {
  if (auto valid = checkPublication(topic, qos); !valid) return completed(valid.error());
  auto encoded = encodePublish(topic, payload, qos, retain);
  if (!encoded) return completed(encoded.error());
  if (auto refused = publishStateError(publicState.load())) return completed(*refused);
  auto token = newToken();
  onExecutor([self = shared_from_this(), token, bytes = std::move(*encoded)]() mutable {
    self->startPublish(token, std::move(bytes));
  });
  return token;
}

void Client::Impl::disconnect(milliseconds quiesce) {
  auto finished = std::make_shared<Signal>();
  onExecutor(
      [self = shared_from_this(), quiesce, finished] { self->startDisconnect(quiesce, finished); });
  if (!io->runningInThisThread()) finished->waitFor(quiesce);
}

// Ends everything of this client on the executor, then joins the callback
// threads. The caller owns the executor's thread if the client made it.
void Client::Impl::shutdown() {
  disconnect(milliseconds(250));
  auto ended = std::make_shared<Signal>();
  asio::post(io->context(), [self = shared_from_this(), ended] { self->stopAll(ended); });
  ended->wait();
  callbacks.joinAll();
}

}  // namespace quillmar::mqtt
