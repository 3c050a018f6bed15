#include "mqtt/client.h"

#include <fmt/format.h>

#include <bitset>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "mqtt/attempt.h"
#include "mqtt/backoff.h"
#include "mqtt/broker_address.h"
#include "mqtt/connection.h"
#include "mqtt/packet.h"
#include "mqtt/task_set.h"
#include "mqtt/topic_match.h"

namespace quillmar::mqtt {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

enum class State { disconnected, connecting, connected, disconnecting, reconnecting };

// A one-time event that one thread waits for, with a bound.
class Signal {
 public:
  void set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool waitFor(milliseconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

TokenPtr completed(std::optional<Error> error) {
  auto token = std::make_shared<Token>();
  token->complete(std::move(error));
  return token;
}

Error notConnected() { return Error("not Connected", "not-connected"); }

}  // namespace

struct Client::Impl final : ConnectionOwner {
  Impl(Client& owner, Settings settingsIn)
      : client(owner),
        settings(std::move(settingsIn)),
        work(asio::make_work_guard(io)),
        lostRecord({.firstWait = milliseconds(0),
                    .processingAllowance = settings.timings.lossAllowance,
                    .step = settings.timings.reconnectStep,
                    .maxWait = settings.timings.maxReconnectInterval}),
        failedRecord({.firstWait = settings.timings.reconnectStep,
                      .processingAllowance = settings.timings.connectTimeout,
                      .step = settings.timings.reconnectStep,
                      .maxWait = settings.timings.maxReconnectInterval}) {
    netThread = std::thread([this] { io.run(); });
  }

  ~Impl() { shutdown(); }

  // --- public operations ---

  TokenPtr connect() {
    std::unique_lock lock(mu);
    if (shuttingDown || state != State::disconnected) {
      return completed(Error("client is already connecting or connected"));
    }
    auto parsed = parseBrokerURL(settings.brokerURL);
    if (!parsed) return completed(parsed.error());
    address = *parsed;
    if (address.tls) {
      if (!settings.tls.context) return completed(Error("no TLS settings for an ssl:// broker"));
      tlsContext = settings.tls.context;
    } else {
      // The stream type is the same for plain connections; this context is never used.
      tlsContext = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    }
    state = State::connecting;
    disconnectRequested = false;
    auto token = std::make_shared<Token>();
    tasks.spawn([this, token] { firstConnection(token); });
    return token;
  }

  TokenPtr subscribe(std::string filter, uint8_t qos, MessageHandler handler) {
    std::unique_lock lock(mu);
    if (state != State::connected) return completed(subscribeStateError());
    if (auto valid = validateFilter(filter); !valid) return completed(valid.error());
    if (qos > 2) return completed(Error("invalid QoS"));
    bind(filter, std::move(handler));
    auto packetId = takePacketId();
    if (!packetId) return completed(Error("no message IDs available"));
    auto encoded = encodeSubscribe(*packetId, filter, qos);
    if (!encoded) {
      idsInUse.reset(*packetId);
      return completed(encoded.error());
    }
    auto token = std::make_shared<Token>();
    pendingSubscribes[*packetId] = token;
    auto packet = std::make_shared<OutgoingPacket>();
    packet->bytes = std::move(*encoded);
    packet->onHandoverTimeout = [this, id = *packetId, token] {
      finishSubscribe(id, token, Error("subscribe was broken by timeout", "timeout"));
    };
    sendOn(current, std::move(packet), settings.timings.writeTimeout);
    return token;
  }

  TokenPtr publish(std::string topic, uint8_t qos, bool retain, std::string payload) {
    if (qos > 2) return completed(Error("invalid QoS"));
    if (qos != 0) return completed(Error("only QoS 0 publications are supported"));
    if (topic.empty()) return completed(Error("invalid Topic; empty string", "invalid-topic"));
    if (topic.find_first_of("+#") != std::string::npos) {
      return completed(Error("invalid Topic; wildcards are not allowed in a topic name"));
    }
    auto encoded = encodePublish(topic, payload, qos, retain);
    if (!encoded) return completed(encoded.error());

    std::unique_lock lock(mu);
    if (state == State::reconnecting || (state == State::disconnecting && willReconnect)) {
      // Nothing is stored for later: the publication would be lost unseen.
      return completed(Error("connection lost, reconnecting", "reconnecting"));
    }
    if (state != State::connected) return completed(notConnected());
    auto token = std::make_shared<Token>();
    auto packet = std::make_shared<OutgoingPacket>();
    packet->bytes = std::move(*encoded);
    packet->onDone = [token](std::optional<Error> error) { token->complete(std::move(error)); };
    packet->onHandoverTimeout = [token] {
      token->complete(Error("publish was broken by timeout", "timeout"));
    };
    sendOn(current, std::move(packet), settings.timings.writeTimeout);
    return token;
  }

  void disconnect(milliseconds quiesce) {
    auto finished = std::make_shared<Signal>();
    tasks.spawn([this, quiesce, finished] {
      disconnectTask(quiesce);
      finished->set();
    });
    finished->waitFor(quiesce);
  }

  bool isConnected() const {
    std::lock_guard lock(mu);
    return state == State::connected;
  }

  void shutdown() {
    {
      std::lock_guard lock(mu);
      if (shutDown) return;
    }
    disconnect(milliseconds(250));
    {
      std::lock_guard lock(mu);
      shuttingDown = true;
      stateCv.notify_all();
    }
    tasks.joinAll();
    {
      std::lock_guard lock(mu);
      current.reset();
      shutDown = true;
    }
    work.reset();
    io.stop();
    netThread.join();
  }

  // --- what connections report ---

  void connectionLost(const std::shared_ptr<Connection>& connection, Error reason) override {
    std::lock_guard lock(mu);
    if (connection != current || state != State::connected) return;
    state = State::disconnecting;
    willReconnect = settings.autoReconnect;
    stateCv.notify_all();
    tasks.spawn([this, connection, reason] { afterLoss(connection, reason); });
  }

  void subAckReceived(const SubAck& ack) override {
    TokenPtr token;
    {
      std::lock_guard lock(mu);
      auto it = pendingSubscribes.find(ack.packetId);
      if (it == pendingSubscribes.end()) return;
      token = it->second;
      pendingSubscribes.erase(it);
      idsInUse.reset(ack.packetId);
    }
    if (!ack.returnCodes.empty() && ack.returnCodes.front() == 0x80) {
      token->complete(Error("subscription refused by broker", "refused"));
    } else {
      token->complete(std::nullopt);
    }
  }

  void deliver(Publish publish) override {
    Message message{std::move(publish.topic), std::move(publish.payload), publish.qos,
                    publish.retain,           publish.duplicate,          publish.packetId};
    std::vector<MessageHandler> matching;
    {
      std::lock_guard lock(bindingsMu);
      for (const auto& [filter, handler] : bindings) {
        if (topicMatches(filter, message.topic)) matching.push_back(handler);
      }
    }
    for (const auto& handler : matching) {
      try {
        handler(client, message);
      } catch (...) {
        // A callback's exception must not end the delivery of later messages.
      }
    }
  }

  // --- connection attempts and their outcomes ---

  AttemptOutcome runOne(ProtocolVersion version, const std::shared_ptr<AttemptControl>& control) {
    auto request = std::make_shared<AttemptRequest>();
    request->address = address;
    request->tls = tlsContext;
    request->version = version;
    request->clientId = settings.clientID;
    request->keepAliveSeconds = static_cast<uint16_t>(std::min<int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(settings.timings.keepAlive).count(),
        0xffff));
    request->cleanSession = settings.cleanSession;
    request->dialTimeout = settings.timings.dialTimeout;
    request->connectTimeout = settings.timings.connectTimeout;

    // Shared, so the promise outlives a set_value that is still finishing when
    // this thread has already taken the outcome.
    auto promise = std::make_shared<std::promise<AttemptOutcome>>();
    auto future = promise->get_future();
    asio::co_spawn(io, attemptConnection(request, control),
                   [promise](std::exception_ptr error, AttemptOutcome outcome) {
                     if (error) {
                       outcome.error = Error("network Error : internal error", "network");
                     }
                     promise->set_value(std::move(outcome));
                   });
    try {
      return future.get();
    } catch (const std::future_error&) {
      AttemptOutcome abandoned;
      abandoned.error = Error("network Error : connection attempt abandoned", "network");
      return abandoned;
    }
  }

  // One attempt with its MQTT 3.1 fall-back while no connection ever succeeded.
  AttemptOutcome runAttempt() {
    auto control = std::make_shared<AttemptControl>();
    ProtocolVersion version;
    bool mayFallBack;
    {
      std::lock_guard lock(mu);
      if (state != State::connecting && state != State::reconnecting) {
        AttemptOutcome stopped;
        stopped.error = Error("network Error : connection attempt interrupted", "network");
        return stopped;
      }
      attempt = control;
      version = everConnected ? protocolVersion : ProtocolVersion::mqtt311;
      mayFallBack = !everConnected && version == ProtocolVersion::mqtt311;
    }
    AttemptOutcome outcome = runOne(version, control);
    if (outcome.error && outcome.dialed && mayFallBack && !control->interrupted()) {
      version = ProtocolVersion::mqtt31;
      outcome = runOne(version, control);
    }
    std::lock_guard lock(mu);
    attempt.reset();
    if (!outcome.error) protocolVersion = version;
    return outcome;
  }

  // A connection made after a disconnection was requested is closed unused.
  void discard(AttemptOutcome& outcome) {
    if (!outcome.transport.stream) return;
    auto transport = std::make_shared<Transport>(std::move(outcome.transport));
    asio::post(io, [transport] { transport->close(); });
  }

  void firstConnection(const TokenPtr& token) {
    AttemptOutcome outcome = runAttempt();
    std::unique_lock lock(mu);
    if (state != State::connecting) {
      discard(outcome);
      setState(State::disconnected);
      lock.unlock();
      token->complete(outcome.error
                          ? *outcome.error
                          : Error("disconnected before the connection was made", "not-connected"));
      return;
    }
    if (outcome.error) {
      setState(State::disconnected);
      lock.unlock();
      token->complete(*outcome.error);
      return;
    }
    startConnection(outcome);
    lock.unlock();
    token->complete(std::nullopt);
  }

  // With mu held. The on-connect callback has been started when this returns.
  void startConnection(AttemptOutcome& outcome) {
    ConnectionTimings timings{settings.timings.keepAlive, settings.timings.pingTimeout};
    auto connection = std::make_shared<Connection>(*this, io, std::move(outcome.transport),
                                                   std::move(outcome.decoder), timings);
    everConnected = true;
    current = connection;
    connection->startDelivery();
    setState(State::connected);
    if (settings.onConnect) {
      tasks.spawn([this] {
        try {
          settings.onConnect(client);
        } catch (...) {
        }
      });
    }
    asio::post(io, [connection] { connection->start(); });
  }

  void afterLoss(const std::shared_ptr<Connection>& connection, const Error& reason) {
    connection->waitStopped();
    failPendingSubscribes(Error("connection lost before Subscribe completed", "connection-lost"));
    std::unique_lock lock(mu);
    current.reset();
    bool reconnect = willReconnect && !disconnectRequested && !shuttingDown;
    bool report = !disconnectRequested && settings.onConnectionLost;
    willReconnect = false;
    setState(reconnect ? State::reconnecting : State::disconnected);
    if (report) {
      tasks.spawn([this, reason] {
        try {
          settings.onConnectionLost(client, reason);
        } catch (...) {
        }
      });
    }
    lock.unlock();
    if (reconnect) reconnectLoop();
  }

  void reconnectLoop() {
    milliseconds wait;
    {
      std::lock_guard lock(mu);
      wait = lostRecord.next(Clock::now());
    }
    if (!sleepWhileReconnecting(wait)) return;
    for (;;) {
      AttemptOutcome outcome = runAttempt();
      std::unique_lock lock(mu);
      if (state != State::reconnecting || shuttingDown) {
        discard(outcome);
        setState(State::disconnected);
        return;
      }
      if (!outcome.error) {
        startConnection(outcome);
        return;
      }
      wait = failedRecord.next(Clock::now());
      lock.unlock();
      if (!sleepWhileReconnecting(wait)) return;
    }
  }

  // False (and disconnected) when a disconnection ended the reconnecting.
  bool sleepWhileReconnecting(milliseconds wait) {
    std::unique_lock lock(mu);
    stateCv.wait_for(lock, wait, [&] { return state != State::reconnecting || shuttingDown; });
    if (state == State::reconnecting && !shuttingDown) return true;
    setState(State::disconnected);
    return false;
  }

  void disconnectTask(milliseconds quiesce) {
    std::unique_lock lock(mu);
    if (state == State::disconnected) return;
    disconnectRequested = true;
    willReconnect = false;
    if (state != State::connected) {
      // An attempt, a reconnection or a loss is in progress: stop it and wait
      // until it has ended.
      setState(State::disconnecting);
      if (attempt) asio::post(io, [control = attempt] { control->interrupt(); });
      stateCv.wait(lock, [&] { return state != State::disconnecting; });
      return;
    }
    setState(State::disconnecting);
    std::shared_ptr<Connection> connection = current;
    lock.unlock();

    auto written = std::make_shared<Signal>();
    auto packet = std::make_shared<OutgoingPacket>();
    packet->bytes = encodeDisconnect();
    packet->closesConnection = true;
    packet->onDone = [written](std::optional<Error>) { written->set(); };
    packet->onHandoverTimeout = [written] { written->set(); };
    sendOn(connection, std::move(packet), quiesce);
    // At most the quiesce for the hand-over and the quiesce again for the write.
    written->waitFor(2 * quiesce);
    asio::post(io, [connection] { connection->close(); });
    connection->waitStopped();
    failPendingSubscribes(Error("disconnected before Subscribe completed", "not-connected"));

    lock.lock();
    current.reset();
    setState(State::disconnected);
  }

  // --- helpers, with mu held unless said otherwise ---

  void setState(State next) {
    state = next;
    stateCv.notify_all();
  }

  Error subscribeStateError() const {
    if (state == State::reconnecting || (state == State::disconnecting && willReconnect)) {
      return Error("not currently connected and subscriptions are not resumed", "reconnecting");
    }
    return notConnected();
  }

  void bind(const std::string& filter, MessageHandler handler) {
    std::lock_guard lock(bindingsMu);
    for (auto& binding : bindings) {
      if (binding.first == filter) {
        binding.second = std::move(handler);
        return;
      }
    }
    bindings.emplace_back(filter, std::move(handler));
  }

  // The next identifier not in use after the last one issued, 1 to 65535.
  std::optional<uint16_t> takePacketId() {
    uint16_t candidate = lastPacketId;
    for (int tries = 0; tries < 0xffff; ++tries) {
      candidate = candidate == 0xffff ? 1 : candidate + 1;
      if (!idsInUse.test(candidate)) {
        idsInUse.set(candidate);
        lastPacketId = candidate;
        return candidate;
      }
    }
    return std::nullopt;
  }

  // Without mu.
  void finishSubscribe(uint16_t packetId, const TokenPtr& token, Error error) {
    {
      std::lock_guard lock(mu);
      auto it = pendingSubscribes.find(packetId);
      if (it == pendingSubscribes.end() || it->second != token) return;
      pendingSubscribes.erase(it);
      idsInUse.reset(packetId);
    }
    token->complete(std::move(error));
  }

  // Without mu.
  void failPendingSubscribes(const Error& error) {
    std::map<uint16_t, TokenPtr> failed;
    {
      std::lock_guard lock(mu);
      failed.swap(pendingSubscribes);
      for (const auto& entry : failed) idsInUse.reset(entry.first);
    }
    for (auto& entry : failed) entry.second->complete(error);
  }

  void sendOn(std::shared_ptr<Connection> connection, std::shared_ptr<OutgoingPacket> packet,
              milliseconds handoverLimit) {
    asio::post(io,
               [connection = std::move(connection), packet = std::move(packet),
                handoverLimit]() mutable { connection->send(std::move(packet), handoverLimit); });
  }

  Client& client;
  const Settings settings;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread netThread;

  mutable std::mutex mu;
  std::condition_variable stateCv;
  State state = State::disconnected;
  bool willReconnect = false;  // set while a lost connection is taken down
  bool disconnectRequested = false;
  bool shuttingDown = false;
  bool shutDown = false;
  BrokerAddress address;
  std::shared_ptr<asio::ssl::context> tlsContext;
  std::shared_ptr<Connection> current;
  std::shared_ptr<AttemptControl> attempt;
  bool everConnected = false;
  ProtocolVersion protocolVersion = ProtocolVersion::mqtt311;
  BackoffRecord lostRecord;
  BackoffRecord failedRecord;
  std::bitset<65536> idsInUse;
  uint16_t lastPacketId = 0;
  std::map<uint16_t, TokenPtr> pendingSubscribes;

  std::mutex bindingsMu;
  std::vector<std::pair<std::string, MessageHandler>> bindings;

  TaskSet tasks;
};

Client::Client(Settings settings) : impl_(std::make_shared<Impl>(*this, std::move(settings))) {}

Client::~Client() { impl_->shutdown(); }

TokenPtr Client::connect() { return impl_->connect(); }

TokenPtr Client::subscribe(std::string filter, uint8_t qos, MessageHandler handler) {
  return impl_->subscribe(std::move(filter), qos, std::move(handler));
}

TokenPtr Client::publish(std::string topic, uint8_t qos, bool retain, std::string payload) {
  return impl_->publish(std::move(topic), qos, retain, std::move(payload));
}

void Client::disconnect(milliseconds quiesce) { impl_->disconnect(quiesce); }

bool Client::isConnected() const { return impl_->isConnected(); }

}  // namespace quillmar::mqtt
