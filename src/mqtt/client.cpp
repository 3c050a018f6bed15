#include "mqtt/client.h"

#include "mqtt/detail/client_impl.h"

namespace quillmar::mqtt {

Client::Client(Settings settings) : impl_(std::make_shared<Impl>(*this, std::move(settings))) {}

Client::~Client() {
  impl_->shutdown();
  // What is still queued on the executor may hold the last reference: when
  // the client made its executor, its thread is stopped here, not there.
  IoThreadPtr io = impl_->ownsIo ? impl_->io : nullptr;
  impl_.reset();
  if (io) io->stop();
}

TokenPtr Client::connect() { return impl_->connect(); }

TokenPtr Client::subscribe(std::string filter, uint8_t qos, MessageHandler handler) {
  return impl_->subscribe(std::move(filter), qos, std::move(handler));
}

TokenPtr Client::subscribeRetrying(std::string filter, uint8_t qos, MessageHandler handler,
                                   SubscribeOutcomeHandler onOutcome) {
  return impl_->subscribeRetrying(std::move(filter), qos, std::move(handler), std::move(onOutcome));
}

TokenPtr Client::publish(std::string topic, uint8_t qos, bool retain, std::string payload) {
  return impl_->publish(std::move(topic), qos, retain, std::move(payload));
}

void Client::disconnect(milliseconds quiesce) { impl_->disconnect(quiesce); }

bool Client::isConnected() const { return impl_->isConnected(); }

void Client::holdReadsUntil(std::chrono::steady_clock::time_point until) {
  // Held here: a socket that fails to end its hold gives the link up.
  if (std::shared_ptr<Link> link = impl_->link) link->holdReadsUntil(until);
}

}  // namespace quillmar::mqtt
