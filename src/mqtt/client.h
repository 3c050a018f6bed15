#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/errors.h"
#include "mqtt/token.h"
#include "net/io_thread.h"
#include "tls/tls_config.h"

namespace quillmar::mqtt {

// An incoming PUBLISH.
struct Message {
  std::string topic;
  std::string payload;
  uint8_t qos = 0;
  bool retained = false;
  bool duplicate = false;
  uint16_t packetId = 0;
  // When it came, as near as the client can tell: when its bytes were read,
  // or, when they were read after a hold (holdReadsUntil), when the hold began.
  std::chrono::steady_clock::time_point received{};
};

class Client;

using MessageHandler = std::function<void(Client&, const Message&)>;
using ConnectHandler = std::function<void(Client&)>;
using ConnectionLostHandler = std::function<void(Client&, const Error&)>;
// A message larger than the client holds (1 MiB), dropped: its topic (empty
// when it could not be read) and its size in bytes.
using OversizedMessageHandler =
    std::function<void(Client&, const std::string& topic, std::size_t bytes)>;
// A failed attempt to make a lost connection again: why it failed.
using ReconnectFailedHandler = std::function<void(Client&, const Error&)>;
// A lost connection made again: how long it was away.
using ReconnectedHandler = std::function<void(Client&, std::chrono::steady_clock::duration)>;
// One outcome of a retried subscription: its error, none when granted.
using SubscribeOutcomeHandler = std::function<void(Client&, const std::optional<Error>&)>;

// The protocol's time limits. The defaults are the service's; tests scale them.
struct Timings {
  std::chrono::milliseconds keepAlive{30'000};       // sent in CONNECT, drives PINGREQ
  std::chrono::milliseconds pingTimeout{10'000};     // PINGREQ unanswered this long: lost
  std::chrono::milliseconds connectTimeout{30'000};  // one attempt: dial, TLS, CONNECT/CONNACK
  std::chrono::milliseconds writeTimeout{30'000};    // hand-over of SUBSCRIBE/PUBLISH to the writer
  // A written SUBSCRIBE unanswered this long fails: a broker that answers
  // PINGREQ but not SUBSCRIBE would otherwise leave it pending for as long as
  // the connection lasts.
  std::chrono::milliseconds subackTimeout{30'000};
  std::chrono::milliseconds maxReconnectInterval{600'000};
  std::chrono::milliseconds dialTimeout{30'000};  // TCP (and proxy) connect plus TLS handshake
  // The reconnection back-off: the wait that follows a wait of 0, and how long a
  // loss may take to be processed before the next loss counts as unrelated.
  std::chrono::milliseconds reconnectStep{1'000};
  std::chrono::milliseconds lossAllowance{3'000};
  // Every reconnection wait is spread by up to this fraction either way, so
  // that many clients do not reconnect in lockstep after a broker restart.
  double reconnectJitter = 0.2;
  // A retried subscription that failed is sent again after this wait, which
  // doubles after each further failure up to the maximum.
  std::chrono::milliseconds subscribeRetryStep{1'000};
  std::chrono::milliseconds maxSubscribeRetryInterval{60'000};
};

struct Settings {
  std::string brokerURL;  // "ssl://host:port" (or "tcp://host:port" for plain MQTT)
  std::string clientID;
  TLSConfig tls;
  bool cleanSession = true;
  bool autoReconnect = true;
  Timings timings;
  ConnectHandler onConnect;                // after every successful connection, on a new thread
  ConnectionLostHandler onConnectionLost;  // once per lost connection, on a new thread
  // Why an attempt to make a lost connection again failed: a network error's
  // own text (without "network Error : "), or the broker's refusal. Given for
  // the first failure after each loss and then only when the text differs from
  // the previous failure's, so that a reason is told once however long it
  // lasts. Inline on the executor, where it must not block.
  ReconnectFailedHandler onReconnectFailed;
  // When a lost connection is made again: the time from the loss to the new
  // connection. Inline on the executor, where it must not block.
  ReconnectedHandler onReconnected;
  // Once per dropped message, inline on the executor like a message callback.
  OversizedMessageHandler onOversizedMessage;
  // The executor the connection runs on, which must outlive the client; null:
  // the client makes its own.
  IoThreadPtr io;
};

// A small MQTT 3.1.1 client: QoS 0 publish and subscribe, keep-alive, automatic
// reconnection with back-off, fall-back to MQTT 3.1 until a first success.
// All of its network work runs on one executor. Message callbacks run there,
// inline, one at a time in arrival order; while one runs, the connection reads
// no further packet, so a callback must return promptly (waiting on a token
// there fails at once instead of blocking the executor). The on-connect and
// connection-lost callbacks run on threads of their own. The client writes no
// log lines of its own.
class Client {
 public:
  // Does no network work.
  explicit Client(Settings settings);
  // Disconnects (quiesce 250 ms), ends the client's work on the executor and
  // joins the callback threads; must not run on one of them or on the executor.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One connection attempt, no retry: the token completes once the on-connect
  // callback has been started, or with the attempt's error ("no servers defined
  // to connect to", "network Error : ...", a CONNACK refusal text, "on-connect
  // callback not started: ..." when its thread could not be made).
  TokenPtr connect();
  // Binds `handler` to `filter` (replacing an earlier binding of the same
  // filter) and sends SUBSCRIBE; completes with the SUBACK ("subscription
  // refused by broker" for return code 0x80), or with an error when not
  // connected, the filter or QoS is invalid, the writer does not take the packet
  // in time, no SUBACK comes within subackTimeout of its writing ("no SUBACK
  // within 30 s"; one that comes later is ignored), or the connection ends first.
  TokenPtr subscribe(std::string filter, uint8_t qos, MessageHandler handler);
  // Subscribes like subscribe, but a subscription that fails while the
  // connection it was sent on stays up is sent again after a back-off
  // (subscribeRetryStep doubling up to maxSubscribeRetryInterval) until the
  // broker grants it: a refusal or a time-out would otherwise leave the
  // connection up and receiving nothing. The loss of that connection (the next
  // one's on-connect callback subscribes afresh), disconnect and destruction
  // end the retrying. `onOutcome` runs with every outcome, each failure and then
  // the success, on the executor, where it must not block (the first one at
  // once on the calling thread when it is known there: not connected, an
  // invalid filter or QoS). The token completes with the first outcome, after
  // `onOutcome` has run for it.
  TokenPtr subscribeRetrying(std::string filter, uint8_t qos, MessageHandler handler,
                             SubscribeOutcomeHandler onOutcome);
  // QoS 0 only. Connected: completes once written. Reconnecting (or taking a
  // lost connection down): at once with "connection lost, reconnecting" (code
  // ClientError::reconnecting). Otherwise at once with "not Connected" (code
  // ClientError::notConnected).
  TokenPtr publish(std::string topic, uint8_t qos, bool retain, std::string payload);
  // Sends DISCONNECT if connected, or stops an attempt or reconnection in
  // progress; returns after at most `quiesce`. No connection-lost callback follows.
  void disconnect(std::chrono::milliseconds quiesce);
  bool isConnected() const;
  // Until `until`, what comes from the broker wakes nobody unless it is a lot
  // (16 KiB) or the connection ends: it is read when the hold ends, and its
  // messages carry the hold's beginning as `received`. For a caller that could
  // do nothing with a message before then, so that it need not be woken for
  // it. Called on the executor; a second call moves the end, and an end that
  // has come ends the hold now. A reconnection ends it; no effect while not
  // connected.
  void holdReadsUntil(std::chrono::steady_clock::time_point until);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillmar::mqtt
