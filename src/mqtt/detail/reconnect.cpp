// The reconnection loop with its back-off, and what it tells.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mqtt/client_error.h"
#include "mqtt/detail/client_impl.h"

namespace quillmar::mqtt {

namespace {
// What a user needs of a failed attempt's error: a network error's own text,
// the "network Error : " wrapper being the same for every one of them.
const Error& attemptReason(const Error& error) {
  return error.code() == ClientError::network && error.cause() ? *error.cause() : error;
}

}  // namespace

// False (and disconnected) when a disconnection ended the reconnecting.
asio::awaitable<bool> Client::Impl::sleepWhileReconnecting(std::shared_ptr<Impl> self,
                                                           milliseconds wait) {
  boost::system::error_code ec;
  self->reconnectTimer.expires_after(wait);
  co_await self->reconnectTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (self->state == State::reconnecting && !self->stopping) co_return true;
  self->setState(State::disconnected);
  co_return false;
}

asio::awaitable<void> Client::Impl::reconnectLoop(std::shared_ptr<Impl> self) {
  milliseconds wait = self->schedule.afterLoss(Clock::now());
  bool goOn = co_await sleepWhileReconnecting(self, wait);
  if (!goOn) co_return;
  for (;;) {
    AttemptOutcome outcome = co_await runAttempt(self);
    if (self->state != State::reconnecting || self->stopping) {
      outcome.transport.close();
      self->setState(State::disconnected);
      co_return;
    }
    if (!outcome.error) {
      if (auto notStarted = self->startConnection(outcome)) {
        std::shared_ptr<Link> given = self->link;
        self->linkLost(given, *notStarted);  // and a new reconnection starts
      } else {
        self->reportReconnected();
      }
      co_return;
    }
    self->reportFailedReconnection(*outcome.error);
    wait = self->schedule.afterFailedAttempt(Clock::now());
    goOn = co_await sleepWhileReconnecting(self, wait);
    if (!goOn) co_return;
  }
}

void Client::Impl::reportFailedReconnection(const Error& error) {
  const Error& reason = attemptReason(error);
  if (lastFailureReason == reason.message()) return;
  lastFailureReason = reason.message();
  if (!settings.onReconnectFailed) return;
  afterLossReport([this, reason] {
    try {
      settings.onReconnectFailed(client, reason);
    } catch (...) {
      // As with a message callback: the reconnecting goes on.
    }
  });
}

void Client::Impl::reportReconnected() {
  if (!settings.onReconnected) return;
  afterLossReport([this, away = Clock::now() - lostAt] {
    try {
      settings.onReconnected(client, away);
    } catch (...) {
    }
  });
}

}  // namespace quillmar::mqtt
