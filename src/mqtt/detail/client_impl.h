#pragma once

// The client's state on its executor, behind Client's face. Each of its
// operations has a file of its own under mqtt/detail (named next to its
// declarations below); the link, the session and the attempt are the pieces
// they use.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/backoff.h"
#include "mqtt/client.h"
#include "mqtt/detail/attempt.h"
#include "mqtt/detail/backoff.h"
#include "mqtt/detail/broker_address.h"
#include "mqtt/detail/link.h"
#include "mqtt/detail/packet.h"
#include "mqtt/detail/session.h"
#include "mqtt/detail/task_set.h"

namespace quillmar::mqtt {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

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

Error notConnected();
Error reconnecting();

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

struct Client::Impl final : LinkOwner, std::enable_shared_from_this<Client::Impl> {
  Impl(Client& owner, Settings settingsIn);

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

  // client_calls.cpp
  TokenPtr connect();
  std::optional<Error> subscriptionRefused(const std::string& filter, uint8_t qos) const;
  TokenPtr subscribe(std::string filter, uint8_t qos, MessageHandler handler);
  TokenPtr subscribeRetrying(std::string filter, uint8_t qos, MessageHandler handler,
                             SubscribeOutcomeHandler onOutcome);
  TokenPtr publish(std::string topic, uint8_t qos, bool retain, std::string payload);
  void disconnect(milliseconds quiesce);
  bool isConnected() const { return publicState.load() == State::connected; }
  void shutdown();
  // client_state.cpp
  void setState(State next);
  bool losingConnection(State seen) const;
  Error subscribeStateError(State seen) const;
  std::optional<Error> publishStateError(State seen) const;
  void spawn(asio::awaitable<void> task);
  // connect.cpp
  void startConnect(const TokenPtr& token);
  AttemptRequest attemptRequest(ProtocolVersion version) const;
  static asio::awaitable<AttemptOutcome> runAttempt(std::shared_ptr<Impl> self);
  static asio::awaitable<void> firstConnection(std::shared_ptr<Impl> self, TokenPtr token);
  std::optional<Error> startConnection(AttemptOutcome& outcome);
  // subscribe.cpp
  void startSubscribe(const TokenPtr& token, const std::string& filter, uint8_t qos,
                      const std::shared_ptr<const MessageHandler>& handler);
  void bind(const std::string& filter, const std::shared_ptr<const MessageHandler>& handler);
  void failPendingSubscribes(const Error& error);
  // suback_timer.cpp
  void awaitSuback(uint16_t packetId);
  void armSubackTimer(Clock::time_point at);
  void expireSubacks();
  // publish.cpp
  void startPublish(const TokenPtr& token, std::string bytes);
  // disconnect.cpp
  void startDisconnect(milliseconds quiesce, const std::shared_ptr<Signal>& finished);
  static asio::awaitable<void> disconnectConnected(std::shared_ptr<Impl> self,
                                                   milliseconds quiesce);
  void stopAll(const std::shared_ptr<Signal>& ended);
  void maybeStopped();
  // link_events.cpp
  void skipped(const SkippedPublish& message) override;
  void deliver(Publish& publish, Clock::time_point received) override;
  void linkLost(const std::shared_ptr<Link>& lost, Error reason) override;
  void afterLossReport(std::function<void()> report);
  void lossReportDone(uint64_t loss);
  // reconnect.cpp
  static asio::awaitable<bool> sleepWhileReconnecting(std::shared_ptr<Impl> self,
                                                      milliseconds wait);
  static asio::awaitable<void> reconnectLoop(std::shared_ptr<Impl> self);
  void reportFailedReconnection(const Error& error);
  void reportReconnected();
  // retried_subscription.cpp
  bool stillOn(const RetriedSubscription& retried) const;
  void reportOutcome(const RetriedSubscription& retried, const std::optional<Error>& error);
  void sendRetried(const std::shared_ptr<RetriedSubscription>& retried);
  void retriedOutcome(const std::shared_ptr<RetriedSubscription>& retried,
                      const std::optional<Error>& error);
  static asio::awaitable<void> subscribeAgainLater(std::shared_ptr<Impl> self,
                                                   std::shared_ptr<RetriedSubscription> retried);
  void endSubscribeRetries();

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
  Message delivering;  // the message handed to the callbacks, see deliver

  TaskSet callbacks;
};

}  // namespace quillmar::mqtt
