// Making a connection: the first one of connect(), and the attempt (with its
// MQTT 3.1 fall-back) that the reconnection makes too.
#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mqtt/client_error.h"
#include "mqtt/detail/client_impl.h"

namespace quillmar::mqtt {

void Client::Impl::startConnect(const TokenPtr& token) {
  if (stopping || state != State::disconnected) {
    token->complete(Error("client is already connecting or connected"));
    return;
  }
  auto parsed = parseBrokerURL(settings.brokerURL);
  if (!parsed) {
    token->complete(parsed.error());
    return;
  }
  address = *parsed;
  if (address.tls) {
    if (!settings.tls.context) {
      token->complete(Error("no TLS settings for an ssl:// broker"));
      return;
    }
    tlsContext = settings.tls.context;
  } else {
    // The stream type is the same for plain connections; this context is never used.
    tlsContext = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  }
  disconnectRequested = false;
  setState(State::connecting);
  spawn(firstConnection(shared_from_this(), token));
}

AttemptRequest Client::Impl::attemptRequest(ProtocolVersion version) const {
  AttemptRequest request;
  request.address = address;
  request.tls = tlsContext;
  request.version = version;
  request.clientId = settings.clientID;
  request.keepAliveSeconds = static_cast<uint16_t>(std::min<int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(settings.timings.keepAlive).count(),
      0xffff));
  request.cleanSession = settings.cleanSession;
  request.dialTimeout = settings.timings.dialTimeout;
  request.connectTimeout = settings.timings.connectTimeout;
  return request;
}

// One attempt with its MQTT 3.1 fall-back while no connection ever succeeded.
asio::awaitable<AttemptOutcome> Client::Impl::runAttempt(std::shared_ptr<Impl> self) {
  auto control = std::make_shared<AttemptControl>();
  self->attempt = control;
  ProtocolVersion version = self->everConnected ? self->protocolVersion : ProtocolVersion::mqtt311;
  bool mayFallBack = !self->everConnected && version == ProtocolVersion::mqtt311;
  auto request = std::make_shared<const AttemptRequest>(self->attemptRequest(version));
  AttemptOutcome outcome = co_await attemptConnection(request, control);
  if (outcome.error && outcome.dialed && mayFallBack && !control->interrupted()) {
    version = ProtocolVersion::mqtt31;
    auto fallBack = std::make_shared<const AttemptRequest>(self->attemptRequest(version));
    outcome = co_await attemptConnection(fallBack, control);
  }
  self->attempt.reset();
  if (!outcome.error) self->protocolVersion = version;
  co_return outcome;
}

asio::awaitable<void> Client::Impl::firstConnection(std::shared_ptr<Impl> self, TokenPtr token) {
  AttemptOutcome outcome = co_await runAttempt(self);
  if (self->state != State::connecting) {
    outcome.transport.close();
    self->setState(State::disconnected);
    token->complete(outcome.error ? *outcome.error
                                  : Error("disconnected before the connection was made",
                                          ClientError::notConnected));
    co_return;
  }
  if (outcome.error) {
    self->setState(State::disconnected);
    token->complete(*outcome.error);
    co_return;
  }
  if (auto notStarted = self->startConnection(outcome)) {
    // One attempt, no retry: the connect fails like a refused one.
    self->link.reset();
    self->setState(State::disconnected);
    token->complete(*notStarted);
    co_return;
  }
  token->complete(std::nullopt);
}

// Starts the link, then the on-connect callback. When the callback's thread
// cannot be made, the link is closed again (still the current one) and the
// error says why: a connection whose callback never ran has made none of
// the subscriptions it is there for.
std::optional<Error> Client::Impl::startConnection(AttemptOutcome& outcome) {
  ++connectionNumber;
  session.connectionStarted(Clock::now(), std::move(outcome.decoder));
  link = std::make_shared<Link>(*this, session, std::move(outcome.transport));
  everConnected = true;
  schedule.connected();
  setState(State::connected);
  link->start();
  if (!settings.onConnect) return std::nullopt;
  try {
    callbacks.spawn([self = shared_from_this()] {
      try {
        self->settings.onConnect(self->client);
      } catch (...) {
      }
    });
  } catch (const std::exception& failure) {
    link->close();
    return Error::wrap("on-connect callback not started", Error(failure.what()));
  }
  return std::nullopt;
}

}  // namespace quillmar::mqtt
