#include "mqtt/client.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "core/backoff.h"
#include "mqtt/detail/attempt.h"
#include "mqtt/detail/backoff.h"
#include "mqtt/detail/broker_address.h"
#include "mqtt/detail/link.h"
#include "mqtt/detail/packet.h"
#include "mqtt/detail/session.h"
#include "mqtt/detail/task_set.h"
#include "mqtt/detail/topic_match.h"

namespace quillmar::mqtt {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

enum class State { disconnected, connecting, connected, disconnecting, reconnecting };

// A one-time event that a caller waits for with a bound.
class Signal {
 public:
  void set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool waitFor(milliseconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return set_; });
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// "30 s", or "200 ms" for a limit that is not whole seconds.
std::string limitText(milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// What a user needs of a failed attempt's error: a network error's own text,
// the "network Error : " wrapper being the same for every one of them.
const Error& attemptReason(const Error& error) {
  return error.kind() == "network" && error.cause() ? *error.cause() : error;
}

Error notConnected() { return Error("not Connected", "not-connected"); }
Error reconnecting() { return Error("connection lost, reconnecting", "reconnecting"); }

// What a publication or subscription can be refused for before the state is
// looked at: the same for every state.
Status checkPublication(const std::string& topic, uint8_t qos) {
  if (qos > 2) return Error("invalid QoS");
  if (qos != 0) return Error("only QoS 0 publications are supported");
  if (topic.empty()) return Error("invalid Topic; empty string", "invalid-topic");
  if (topic.find_first_of("+#") != std::string::npos) {
    return Error("invalid Topic; wildcards are not allowed in a topic name");
  }
  return {};
}

// A subscription sent again after each failure while its connection stays up.
struct RetriedSubscription {
  RetriedSubscription(asio::io_context& context, std::string filterIn, uint8_t qosIn,
                      MessageHandler handlerIn, SubscribeOutcomeHandler onOutcomeIn,
                      milliseconds firstWait, milliseconds longestWait)
      : filter(std::move(filterIn)),
        qos(qosIn),
        handler(std::make_shared<const MessageHandler>(std::move(handlerIn))),
        onOutcome(std::move(onOutcomeIn)),
        waits({.start = firstWait, .ceiling = longestWait}),
        timer(context) {}

  const std::string filter;
  const uint8_t qos;
  const std::shared_ptr<const MessageHandler> handler;
  const SubscribeOutcomeHandler onOutcome;
  TokenPtr first;  // completed with the first outcome
  // The executor's alone from here on.
  uint64_t connection = 0;  // the number of the connection it was first sent on
  Backoff waits;
  asio::steady_timer timer;
};

}  // namespace

struct Client::Impl final : LinkOwner, std::enable_shared_from_this<Client::Impl> {
  Impl(Client& owner, Settings settingsIn)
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

  // --- public operations: checked where called, then carried out on the executor ---

  TokenPtr newToken() { return std::make_shared<Token>(io->threadId()); }

  static TokenPtr completed(std::optional<Error> error) {
    auto token = std::make_shared<Token>();
    token->complete(std::move(error));
    return token;
  }

  // Runs `job` on the executor: at once when already there (a message
  // callback), else posted.
  template <typename Job>
  void onExecutor(Job&& job) {
    if (io->runningInThisThread()) {
      job();
    } else {
      asio::post(io->context(), std::forward<Job>(job));
    }
  }

  TokenPtr connect() {
    auto token = newToken();
    onExecutor([self = shared_from_this(), token] { self->startConnect(token); });
    return token;
  }

  std::optional<Error> subscriptionRefused(const std::string& filter, uint8_t qos) const {
    State seen = publicState.load();
    if (seen != State::connected) return subscribeStateError(seen);
    if (auto valid = validateFilter(filter); !valid) return valid.error();
    if (qos > 2) return Error("invalid QoS");
    return std::nullopt;
  }

  TokenPtr subscribe(std::string filter, uint8_t qos, MessageHandler handler) {
    if (auto refused = subscriptionRefused(filter, qos)) return completed(*refused);
    auto token = newToken();
    auto bound = std::make_shared<const MessageHandler>(std::move(handler));
    onExecutor([self = shared_from_this(), token, filter = std::move(filter), qos, bound] {
      self->startSubscribe(token, filter, qos, bound);
    });
    return token;
  }

  TokenPtr subscribeRetrying(std::string filter, uint8_t qos, MessageHandler handler,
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

  TokenPtr publish(std::string topic, uint8_t qos, bool retain, std::string payload) {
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

  void disconnect(milliseconds quiesce) {
    auto finished = std::make_shared<Signal>();
    onExecutor([self = shared_from_this(), quiesce, finished] {
      self->startDisconnect(quiesce, finished);
    });
    if (!io->runningInThisThread()) finished->waitFor(quiesce);
  }

  bool isConnected() const { return publicState.load() == State::connected; }

  // Ends everything of this client on the executor, then joins the callback
  // threads. The caller owns the executor's thread if the client made it.
  void shutdown() {
    disconnect(milliseconds(250));
    auto ended = std::make_shared<Signal>();
    asio::post(io->context(), [self = shared_from_this(), ended] { self->stopAll(ended); });
    ended->wait();
    callbacks.joinAll();
  }

  // --- on the executor from here on ---

  void setState(State next) {
    state = next;
    publicState.store(next);
    if (next == State::disconnected) {
      for (auto& waiting : disconnectWaiters) waiting->set();
      disconnectWaiters.clear();
      if (stopping) maybeStopped();
    }
  }

  bool losingConnection(State seen) const {
    return seen == State::reconnecting || (seen == State::disconnecting && willReconnect.load());
  }

  Error subscribeStateError(State seen) const {
    if (losingConnection(seen)) {
      return Error("not currently connected and subscriptions are not resumed", "reconnecting");
    }
    return notConnected();
  }

  std::optional<Error> publishStateError(State seen) const {
    // Nothing is stored for later: the publication would be lost unseen.
    if (losingConnection(seen)) return reconnecting();
    if (seen != State::connected) return notConnected();
    return std::nullopt;
  }

  // Counts the client's coroutines, so that shutting down knows when they
  // have all ended. What escapes one (each attempt turns its own failures
  // into errors) has left the client half way through a change of state: it
  // is thrown on out of the executor and ends the process, which the service
  // manager restarts, instead of a client that never reconnects.
  void spawn(asio::awaitable<void> task) {
    ++running;
    asio::co_spawn(io->context(), std::move(task),
                   [self = shared_from_this()](const std::exception_ptr& failure) {
                     --self->running;
                     if (self->stopping) self->maybeStopped();
                     if (failure) std::rethrow_exception(failure);
                   });
  }

  void startConnect(const TokenPtr& token) {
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

  void startSubscribe(const TokenPtr& token, const std::string& filter, uint8_t qos,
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
        (*abandoned)->complete(Error("subscribe was broken by timeout", "timeout"));
      }
    };
    packet.onDone = [weak = weak_from_this(), packetId](const std::optional<Error>& error) {
      // Not written: the connection is lost, which fails the subscription.
      if (auto self = weak.lock(); self && !error) self->awaitSuback(packetId);
    };
    link->send(std::move(packet));
  }

  // --- SUBACK time limit ---

  void awaitSuback(uint16_t packetId) {
    auto deadline = Clock::now() + settings.timings.subackTimeout;
    session.subscribeWritten(packetId, deadline);
    if (deadline < subackTimerAt) armSubackTimer(deadline);
  }

  void armSubackTimer(Clock::time_point at) {
    subackTimerAt = at;
    subackTimer.expires_at(at);
    subackTimer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;  // re-armed, or stopped
      self->expireSubacks();
    });
  }

  // Subscriptions of a connection that has since ended are no longer pending
  // here: only those of the current one can expire.
  void expireSubacks() {
    subackTimerAt = Clock::time_point::max();
    Error unanswered("no SUBACK within " + limitText(settings.timings.subackTimeout), "timeout");
    auto expired = session.expireSubscribes(Clock::now(), unanswered);
    if (auto next = session.nextSubackDeadline(); next && !stopping) armSubackTimer(*next);
    for (auto& failed : expired) failed.token->complete(std::move(failed.error));
  }

  void startPublish(const TokenPtr& token, std::string bytes) {
    if (auto refused = publishStateError(state); refused || !link) {
      token->complete(refused ? *refused : notConnected());
      return;
    }
    OutgoingPacket packet;
    packet.bytes = std::move(bytes);
    packet.handoverDeadline = Clock::now() + settings.timings.writeTimeout;
    packet.onDone = [token](std::optional<Error> error) { token->complete(std::move(error)); };
    packet.onHandoverTimeout = [token] {
      token->complete(Error("publish was broken by timeout", "timeout"));
    };
    link->send(std::move(packet));
  }

  void startDisconnect(milliseconds quiesce, const std::shared_ptr<Signal>& finished) {
    if (state == State::disconnected) {
      finished->set();
      return;
    }
    disconnectWaiters.push_back(finished);
    if (state == State::disconnecting && disconnectRequested) return;  // already under way
    disconnectRequested = true;
    willReconnect = false;
    endSubscribeRetries();
    if (state != State::connected) {
      // An attempt or a reconnection is in progress: stop it; it ends in the
      // disconnected state.
      setState(State::disconnecting);
      if (attempt) attempt->interrupt();
      reconnectTimer.cancel();
      return;
    }
    setState(State::disconnecting);
    spawn(disconnectConnected(shared_from_this(), quiesce));
  }

  static asio::awaitable<void> disconnectConnected(std::shared_ptr<Impl> self,
                                                   milliseconds quiesce) {
    std::shared_ptr<Link> closing = self->link;
    auto written = std::make_shared<asio::steady_timer>(self->io->context());
    written->expires_after(2 * quiesce);
    OutgoingPacket packet;
    packet.bytes = encodeDisconnect();
    packet.closesConnection = true;
    packet.handoverDeadline = Clock::now() + quiesce;
    packet.onDone = [written](const std::optional<Error>&) { written->cancel(); };
    packet.onHandoverTimeout = [written] { written->cancel(); };
    closing->send(std::move(packet));
    // At most the quiesce for the hand-over and the quiesce again for the write.
    boost::system::error_code ec;
    co_await written->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    closing->close();
    self->failPendingSubscribes(Error("disconnected before Subscribe completed", "not-connected"));
    self->link.reset();
    self->setState(State::disconnected);
  }

  void stopAll(const std::shared_ptr<Signal>& ended) {
    stopping = true;
    stoppedSignal = ended;
    disconnectRequested = true;
    willReconnect = false;
    if (attempt) attempt->interrupt();
    reconnectTimer.cancel();
    endSubscribeRetries();
    subackTimer.cancel();
    if (link) {
      link->close();
      link.reset();
    }
    failPendingSubscribes(Error("disconnected before Subscribe completed", "not-connected"));
    if (state == State::connected || state == State::disconnecting) setState(State::disconnected);
    maybeStopped();
  }

  void maybeStopped() {
    if (running > 0 || !stoppedSignal) return;
    publicState.store(State::disconnected);
    std::exchange(stoppedSignal, nullptr)->set();
  }

  // --- connection attempts ---

  AttemptRequest attemptRequest(ProtocolVersion version) const {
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
  static asio::awaitable<AttemptOutcome> runAttempt(std::shared_ptr<Impl> self) {
    auto control = std::make_shared<AttemptControl>();
    self->attempt = control;
    ProtocolVersion version =
        self->everConnected ? self->protocolVersion : ProtocolVersion::mqtt311;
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

  static asio::awaitable<void> firstConnection(std::shared_ptr<Impl> self, TokenPtr token) {
    AttemptOutcome outcome = co_await runAttempt(self);
    if (self->state != State::connecting) {
      outcome.transport.close();
      self->setState(State::disconnected);
      token->complete(outcome.error
                          ? *outcome.error
                          : Error("disconnected before the connection was made", "not-connected"));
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
  std::optional<Error> startConnection(AttemptOutcome& outcome) {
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

  // --- what a link reports ---

  void skipped(const SkippedPublish& message) override {
    if (!settings.onOversizedMessage) return;
    try {
      settings.onOversizedMessage(client, message.topic, message.remainingLength);
    } catch (...) {
      // As with a message callback: the connection goes on.
    }
  }

  void deliver(Publish& publish, Clock::time_point received) override {
    Message message{
        std::move(publish.topic), std::move(publish.payload), publish.qos, publish.retain,
        publish.duplicate,        publish.packetId,           received};
    // By index, and each handler held while it runs: a callback may subscribe.
    for (size_t i = 0; i < bindings.size(); ++i) {
      if (!topicMatches(bindings[i].first, message.topic)) continue;
      std::shared_ptr<const MessageHandler> handler = bindings[i].second;
      try {
        (*handler)(client, message);
      } catch (...) {
        // A callback's exception must not end the delivery of later messages.
      }
      if (!link) return;  // the callback disconnected
    }
  }

  void linkLost(const std::shared_ptr<Link>& lost, Error reason) override {
    if (lost != link || state != State::connected) return;
    willReconnect = settings.autoReconnect;
    setState(State::disconnecting);
    link.reset();
    // Before anything else: a thread waiting for its SUBACK is free at once.
    failPendingSubscribes(Error("connection lost before Subscribe completed", "connection-lost"));
    endSubscribeRetries();
    bool reconnect = willReconnect && !disconnectRequested && !stopping;
    willReconnect = false;
    setState(reconnect ? State::reconnecting : State::disconnected);
    ++lossNumber;
    if (reconnect) {
      lostAt = Clock::now();
      lastFailureReason.reset();
      heldReports.clear();
      lossReported = !settings.onConnectionLost;
      spawn(reconnectLoop(shared_from_this()));
    }
    if (settings.onConnectionLost) {
      // A thread that cannot be made ends the process (see spawn).
      callbacks.spawn([self = shared_from_this(), reason, loss = lossNumber] {
        try {
          self->settings.onConnectionLost(self->client, reason);
        } catch (...) {
        }
        // Weakly: a handler left queued on a stopped executor would
        // otherwise keep the client, and with it that executor, alive.
        asio::post(self->io->context(), [weak = self->weak_from_this(), loss] {
          if (auto owner = weak.lock()) owner->lossReportDone(loss);
        });
      });
    }
  }

  // What the reconnection tells comes after the loss it follows: the
  // connection-lost callback runs on a thread of its own, the reconnection
  // here, and its first attempt is made at once. A held report is owned by
  // this object and runs only from its own members, so it holds `this`, not a
  // shared pointer: one that held the object would keep it alive for ever
  // when the loss report never comes (the client destroyed first).
  void afterLossReport(std::function<void()> report) {
    if (lossReported) {
      report();
    } else {
      heldReports.push_back(std::move(report));
    }
  }

  void lossReportDone(uint64_t loss) {
    if (loss != lossNumber || lossReported) return;
    lossReported = true;
    for (auto& report : std::exchange(heldReports, {})) report();
  }

  // --- reconnection ---

  // False (and disconnected) when a disconnection ended the reconnecting.
  static asio::awaitable<bool> sleepWhileReconnecting(std::shared_ptr<Impl> self,
                                                      milliseconds wait) {
    boost::system::error_code ec;
    self->reconnectTimer.expires_after(wait);
    co_await self->reconnectTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (self->state == State::reconnecting && !self->stopping) co_return true;
    self->setState(State::disconnected);
    co_return false;
  }

  static asio::awaitable<void> reconnectLoop(std::shared_ptr<Impl> self) {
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

  void reportFailedReconnection(const Error& error) {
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

  void reportReconnected() {
    if (!settings.onReconnected) return;
    afterLossReport([this, away = Clock::now() - lostAt] {
      try {
        settings.onReconnected(client, away);
      } catch (...) {
      }
    });
  }

  // --- retried subscriptions ---

  bool stillOn(const RetriedSubscription& retried) const {
    return state == State::connected && link && !stopping && !disconnectRequested &&
           connectionNumber == retried.connection;
  }

  void reportOutcome(const RetriedSubscription& retried, const std::optional<Error>& error) {
    if (!retried.onOutcome) return;
    try {
      retried.onOutcome(client, error);
    } catch (...) {
      // As with a message callback: the retrying goes on.
    }
  }

  void sendRetried(const std::shared_ptr<RetriedSubscription>& retried) {
    auto sent = newToken();
    sent->whenDone([weak = weak_from_this(), retried](const std::optional<Error>& error) {
      if (auto self = weak.lock()) self->retriedOutcome(retried, error);
    });
    startSubscribe(sent, retried->filter, retried->qos, retried->handler);
  }

  void retriedOutcome(const std::shared_ptr<RetriedSubscription>& retried,
                      const std::optional<Error>& error) {
    reportOutcome(*retried, error);
    retried->first->complete(error);
    if (!error || !stillOn(*retried)) return;
    retried->timer.expires_after(retried->waits.next());
    subscribeRetries.push_back(retried);
    spawn(subscribeAgainLater(shared_from_this(), retried));
  }

  static asio::awaitable<void> subscribeAgainLater(std::shared_ptr<Impl> self,
                                                   std::shared_ptr<RetriedSubscription> retried) {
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
  void endSubscribeRetries() {
    for (auto& retried : subscribeRetries) retried->timer.cancel();
  }

  // --- helpers ---

  void bind(const std::string& filter, const std::shared_ptr<const MessageHandler>& handler) {
    for (auto& binding : bindings) {
      if (binding.first == filter) {
        binding.second = handler;
        return;
      }
    }
    bindings.emplace_back(filter, handler);
  }

  void failPendingSubscribes(const Error& error) {
    for (auto& failed : session.failPendingSubscribes(error)) {
      failed.token->complete(std::move(failed.error));
    }
  }

  Client& client;
  const Settings settings;
  IoThreadPtr io;
  const bool ownsIo;

  // Read from any thread; written on the executor with `state`.
  std::atomic<State> publicState{State::disconnected};
  std::atomic<bool> willReconnect{false};  // set while a lost connection is taken down

  // The executor's alone from here on.
  State state = State::disconnected;
  bool disconnectRequested = false;
  bool stopping = false;
  int running = 0;
  std::shared_ptr<Signal> stoppedSignal;
  std::vector<std::shared_ptr<Signal>> disconnectWaiters;
  BrokerAddress address;
  std::shared_ptr<asio::ssl::context> tlsContext;
  std::shared_ptr<AttemptControl> attempt;
  bool everConnected = false;
  ProtocolVersion protocolVersion = ProtocolVersion::mqtt311;
  ReconnectSchedule schedule;
  Session session;
  std::shared_ptr<Link> link;
  uint64_t connectionNumber = 0;  // counts the connections made
  asio::steady_timer reconnectTimer;
  Clock::time_point lostAt{};                    // of the connection being made again
  std::optional<std::string> lastFailureReason;  // of the reconnection at hand
  uint64_t lossNumber = 0;                       // counts the losses
  bool lossReported = true;  // the connection-lost callback of the last loss has run
  std::vector<std::function<void()>> heldReports;  // until it has
  asio::steady_timer subackTimer;  // at the earliest SUBACK deadline, when one is set
  Clock::time_point subackTimerAt = Clock::time_point::max();
  std::vector<std::shared_ptr<RetriedSubscription>> subscribeRetries;  // waiting to be sent
  std::vector<std::pair<std::string, std::shared_ptr<const MessageHandler>>> bindings;

  TaskSet callbacks;
};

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
