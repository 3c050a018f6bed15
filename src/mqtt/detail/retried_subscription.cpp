// A subscription sent again after each failure while its connection stays up.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mqtt/detail/client_impl.h"

namespace quillmar::mqtt {

bool Client::Impl::stillOn(const RetriedSubscription& retried) const {
  return state == State::connected && link && !stopping && !disconnectRequested &&
         connectionNumber == retried.connection;
}

void Client::Impl::reportOutcome(const RetriedSubscription& retried,
                                 const std::optional<Error>& error) {
  if (!retried.onOutcome) return;
  try {
    retried.onOutcome(client, error);
  } catch (...) {
    // As with a message callback: the retrying goes on.
  }
}

void Client::Impl::sendRetried(const std::shared_ptr<RetriedSubscription>& retried) {
  auto sent = newToken();
  sent->whenDone([weak = weak_from_this(), retried](const std::optional<Error>& error) {
    if (auto self = weak.lock()) self->retriedOutcome(retried, error);
  });
  startSubscribe(sent, retried->filter, retried->qos, retried->handler);
}

void Client::Impl::retriedOutcome(const std::shared_ptr<RetriedSubscription>& retried,
                                  const std::optional<Error>& error) {
  reportOutcome(*retried, error);
  retried->first->complete(error);
  if (!error || !stillOn(*retried)) return;
  retried->timer.expires_after(retried->waits.next());
  subscribeRetries.push_back(retried);
  spawn(subscribeAgainLater(shared_from_this(), retried));
}

asio::awaitable<void> Client::Impl::subscribeAgainLater(
    std::shared_ptr<Impl> self, std::shared_ptr<RetriedSubscription> retried) {
  // Looked at before the wait too: the retrying may have ended before this
  // coroutine first ran, when there was no wait yet to cancel.
  if (self->stillOn(*retried)) {
    boost::system::error_code ec;
    co_await retried->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  std::erase(self->subscribeRetries, retried);
  if (self->stillOn(*retried)) self->sendRetried(retried);
}

// The connection is going or gone, or the client stops: every back-off ends
// at once, and the retrying with it.
void Client::Impl::endSubscribeRetries() {
  for (auto& retried : subscribeRetries) retried->timer.cancel();
}

}  // namespace quillmar::mqtt
