// Cases a real broker cannot show, against a scripted one: refusals and the
// MQTT 3.1 fall-back, a wrong first packet, a refused subscription, silence,
// a stalled reader, an oversized message, garbage.

#include "support/fake_broker.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/client.h"
#include "mqtt/client_error.h"
#include "mqtt/detail/packet.h"
#include "support/blocked_lookup.h"
#include "support/process.h"
#include "support/socks5_server.h"

namespace quillmar::mqtt {
namespace {

using namespace std::chrono_literals;
using quillmar::testing::waitUntil;
using testing::bytes;
using testing::FakeBroker;
using testing::FakeSession;
using testing::subackFor;

// CONNECT of client "fake" with keep-alive 60 s and clean session.
const std::string connect311 = bytes({0x10, 16, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00,
                                      60, 0x00, 0x04, 'f', 'a', 'k', 'e'});
const std::string connect31 = bytes({0x10, 18,   0x00, 0x06, 'M',  'Q',  'I', 's', 'd', 'p',
                                     0x03, 0x02, 0x00, 60,   0x00, 0x04, 'f', 'a', 'k', 'e'});

std::string connack(int code) { return bytes({0x20, 0x02, 0x00, code}); }

std::string publishPacket(const std::string& topic, const std::string& payload) {
  return *encodePublish(topic, payload, 0, false);
}

// What the callbacks saw, readable from the test thread.
struct Events {
  std::mutex mu;
  std::vector<std::string> lostReasons;
  std::vector<Message> messages;
  std::vector<std::string> subscribeOutcomes;  // error texts, "granted"
  std::atomic<int> connects{0};

  size_t lostCount() {
    std::lock_guard lock(mu);
    return lostReasons.size();
  }
  size_t messageCount() {
    std::lock_guard lock(mu);
    return messages.size();
  }
  std::vector<std::string> outcomes() {
    std::lock_guard lock(mu);
    return subscribeOutcomes;
  }
};

class FakeBrokerTest : public ::testing::Test {
 protected:
  Settings settings() {
    Settings s = testing::fakeBrokerSettings(broker.url());
    s.onConnect = [this](Client&) { ++events.connects; };
    s.onConnectionLost = [this](Client&, const Error& reason) {
      std::lock_guard lock(events.mu);
      events.lostReasons.push_back(reason.message());
    };
    return s;
  }

  MessageHandler recorder() {
    return [this](Client&, const Message& message) {
      std::lock_guard lock(events.mu);
      events.messages.push_back(message);
    };
  }

  SubscribeOutcomeHandler outcomeRecorder() {
    return [this](Client&, const std::optional<Error>& error) {
      std::lock_guard lock(events.mu);
      events.subscribeOutcomes.push_back(error ? error->message() : "granted");
    };
  }

  // Takes the client's connection and accepts its CONNECT.
  std::unique_ptr<FakeSession> acceptConnected(const std::string& expectedConnect = connect311) {
    auto session = broker.accept();
    EXPECT_TRUE(session);
    if (!session) return nullptr;
    EXPECT_EQ(session->readPacket(), expectedConnect);
    session->send(connack(0));
    return session;
  }

  // Connects `client` through a session that accepted it.
  std::unique_ptr<FakeSession> connect(Client& client) {
    auto token = client.connect();
    auto session = acceptConnected();
    EXPECT_TRUE(token->waitFor(20s));
    EXPECT_FALSE(token->error()) << token->error()->message();
    return session;
  }

  // Subscribes and answers the SUBSCRIBE; returns the packet identifier used.
  void subscribe(Client& client, FakeSession& session, const std::string& filter) {
    auto token = client.subscribe(filter, 0, recorder());
    auto subscribe = session.readPacket();
    ASSERT_TRUE(subscribe);
    session.send(subackFor(*subscribe, 0x00));
    ASSERT_TRUE(token->waitFor(20s));
    ASSERT_FALSE(token->error()) << token->error()->message();
  }

  FakeBroker broker;
  Events events;
};

struct RefusalCase {
  int code;
  const char* text;
};

TEST_F(FakeBrokerTest, RefusalIsRetriedAtOnceWithMqtt31AndReportsTheSecondAnswer) {
  const RefusalCase cases[] = {
      {1, "unacceptable protocol version"},
      {2, "identifier rejected"},
      {3, "server Unavailable"},
      {4, "bad user name or password"},
      {5, "not Authorized"},
      {255, "protocol Violation"},
      {7, "connection refused: return code 7"},
  };
  for (const auto& refusal : cases) {
    Client client(settings());
    auto token = client.connect();
    auto first = broker.accept();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->readPacket(), connect311);
    // The first answer is always "not Authorized": what counts is the second.
    first->send(connack(5));
    auto second = broker.accept();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->readPacket(), connect31) << refusal.text;
    second->send(connack(refusal.code));
    ASSERT_TRUE(token->waitFor(20s));
    ASSERT_TRUE(token->error());
    EXPECT_EQ(token->error()->message(), refusal.text);
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(events.connects, 0);
  }
}

TEST_F(FakeBrokerTest, FirstPacketOtherThanConnackIsANetworkError) {
  Client client(settings());
  auto token = client.connect();
  auto first = broker.accept();
  ASSERT_TRUE(first);
  first->readPacket();
  first->send(bytes({0xd0, 0x00}));  // PINGRESP
  auto second = broker.accept();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->readPacket(), connect31);
  second->send(bytes({0x90, 0x03, 0x00, 0x01, 0x00}));  // SUBACK
  ASSERT_TRUE(token->waitFor(20s));
  ASSERT_TRUE(token->error());
  EXPECT_EQ(token->error()->message(), "network Error : non-CONNACK first packet received");
}

TEST_F(FakeBrokerTest, DialAndTlsFailuresAreNetworkErrorsWithoutFallBack) {
  quillmar::testing::RefusingPort nobody;
  Settings refused = settings();
  refused.brokerURL = "tcp://127.0.0.1:" + std::to_string(nobody.port());
  Client refusedClient(std::move(refused));
  auto dialed = refusedClient.connect();
  ASSERT_TRUE(dialed->waitFor(20s));
  ASSERT_TRUE(dialed->error());
  EXPECT_EQ(dialed->error()->message().rfind("network Error : dial tcp 127.0.0.1:", 0), 0u)
      << dialed->error()->message();

  // A TLS client meets a peer that answers its ClientHello with garbage.
  Settings tls = settings();
  tls.brokerURL = "ssl://127.0.0.1:" + std::to_string(broker.port());
  tls.tls.context =
      std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  Client tlsClient(std::move(tls));
  auto handshake = tlsClient.connect();
  auto session = broker.accept();
  ASSERT_TRUE(session);
  session->send("HTTP/1.1 400 Bad Request\r\n\r\n");
  session->close();
  ASSERT_TRUE(handshake->waitFor(20s));
  ASSERT_TRUE(handshake->error());
  EXPECT_EQ(handshake->error()->message().rfind("network Error : tls: ", 0), 0u)
      << handshake->error()->message();
  EXPECT_FALSE(broker.accept(500ms)) << "no MQTT 3.1 attempt after a TLS failure";
}

TEST_F(FakeBrokerTest, Mqtt31ThatSucceededIsUsedForReconnections) {
  Client client(settings());
  auto token = client.connect();
  auto first = broker.accept();
  ASSERT_TRUE(first);
  first->readPacket();
  first->send(connack(1));
  auto session = acceptConnected(connect31);
  ASSERT_TRUE(token->waitFor(20s));
  ASSERT_FALSE(token->error()) << token->error()->message();
  ASSERT_TRUE(waitUntil([&] { return events.connects == 1; }));

  session->close();
  auto again = broker.accept();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->readPacket(), connect31);
  again->send(connack(0));
  ASSERT_TRUE(waitUntil([&] { return events.connects == 2; }));
  // The loss callback runs on a thread of its own: it may come after the reconnection.
  EXPECT_TRUE(waitUntil([&] { return events.lostCount() == 1; }));
}

TEST_F(FakeBrokerTest, SubscribeSendsNextFreeIdentifiersAndReportsARefusal) {
  Client client(settings());
  auto session = connect(client);
  ASSERT_TRUE(session);

  auto refused = client.subscribe("gw/#", 0, recorder());
  EXPECT_EQ(session->readPacket(),
            bytes({0x82, 9, 0x00, 0x01, 0x00, 0x04, 'g', 'w', '/', '#', 0x00}));
  session->send(bytes({0x90, 0x03, 0x00, 0x01, 0x80}));
  ASSERT_TRUE(refused->waitFor(20s));
  ASSERT_TRUE(refused->error());
  EXPECT_EQ(refused->error()->message(), "subscription refused by broker");

  auto granted = client.subscribe("x", 0, recorder());
  EXPECT_EQ(session->readPacket(), bytes({0x82, 6, 0x00, 0x02, 0x00, 0x01, 'x', 0x00}));
  session->send(bytes({0x90, 0x03, 0x00, 0x02, 0x00}));
  ASSERT_TRUE(granted->waitFor(20s));
  EXPECT_FALSE(granted->error());
}

TEST_F(FakeBrokerTest, SubscribeChecksComeBeforeAnythingIsSent) {
  Client client(settings());
  EXPECT_EQ(client.subscribe("a", 0, recorder())->error()->message(), "not Connected");
  auto session = connect(client);
  ASSERT_TRUE(session);
  EXPECT_EQ(client.subscribe("", 0, recorder())->error()->message(), "invalid Topic; empty string");
  EXPECT_EQ(client.subscribe("a/#/b", 0, recorder())->error()->message(),
            "invalid Topic; multi-level wildcard must be last level");
  EXPECT_EQ(client.subscribe("a", 3, recorder())->error()->message(), "invalid QoS");
}

TEST_F(FakeBrokerTest, PendingSubscribeFailsWhenTheConnectionIsLost) {
  Client client(settings());
  auto session = connect(client);
  ASSERT_TRUE(session);
  auto token = client.subscribe("gw/#", 0, recorder());
  ASSERT_TRUE(session->readPacket());
  session->close();
  ASSERT_TRUE(token->waitFor(20s));
  ASSERT_TRUE(token->error());
  EXPECT_EQ(token->error()->message(), "connection lost before Subscribe completed");
  ASSERT_TRUE(waitUntil([&] { return events.lostCount() == 1; }));
}

TEST_F(FakeBrokerTest, RefusedSubscriptionIsSentAgainUntilGrantedAndThenDelivers) {
  Settings s = settings();
  s.timings.subscribeRetryStep = 10ms;
  s.timings.maxSubscribeRetryInterval = 20ms;
  Client client(std::move(s));
  auto session = connect(client);
  ASSERT_TRUE(session);

  auto first = client.subscribeRetrying("gw/#", 0, recorder(), outcomeRecorder());
  ASSERT_EQ(session->answerSubscribe(0x80), "gw/#");
  ASSERT_TRUE(first->waitFor(20s));
  ASSERT_TRUE(first->error());
  EXPECT_EQ(first->error()->message(), "subscription refused by broker");
  ASSERT_EQ(session->answerSubscribe(0x80), "gw/#");
  ASSERT_EQ(session->answerSubscribe(0x00), "gw/#");
  ASSERT_TRUE(waitUntil([&] { return events.outcomes().size() == 3; }));
  EXPECT_EQ(events.outcomes(),
            (std::vector<std::string>{"subscription refused by broker",
                                      "subscription refused by broker", "granted"}));

  session->send(publishPacket("gw/bus1/rx/0x01", "x"));
  ASSERT_TRUE(waitUntil([&] { return events.messageCount() == 1; }));
  // Granted: the retrying is over (many back-offs would have run out by now).
  EXPECT_EQ(session->readPacket(500ms), std::nullopt);
}

// A broker that answers PINGREQ but never a SUBSCRIBE (overloaded, a broken
// bridge) keeps the connection up: only the SUBACK limit lets it be retried.
TEST_F(FakeBrokerTest, UnansweredSubscribeTimesOutAndIsSentAgain) {
  Settings s = settings();
  s.timings.subackTimeout = 300ms;
  s.timings.subscribeRetryStep = 10ms;
  Client client(std::move(s));
  auto session = connect(client);
  ASSERT_TRUE(session);

  auto first = client.subscribeRetrying("gw/#", 0, recorder(), outcomeRecorder());
  auto unanswered = session->readPacket();
  ASSERT_TRUE(unanswered);
  ASSERT_TRUE(first->waitFor(20s));
  ASSERT_TRUE(first->error());
  EXPECT_EQ(first->error()->message(), "no SUBACK within 300 ms");
  ASSERT_EQ(session->answerSubscribe(0x00), "gw/#");
  ASSERT_TRUE(waitUntil([&] { return events.outcomes().size() == 2; }));
  EXPECT_EQ(events.outcomes(), (std::vector<std::string>{"no SUBACK within 300 ms", "granted"}));

  // The given-up one's SUBACK, late: read past, the connection goes on.
  session->send(subackFor(*unanswered, 0x00));
  session->send(publishPacket("gw/bus1/rx/0x01", "x"));
  ASSERT_TRUE(waitUntil([&] { return events.messageCount() == 1; }));
  EXPECT_EQ(events.outcomes().size(), 2u);
  EXPECT_EQ(events.lostCount(), 0u);
}

TEST_F(FakeBrokerTest, RetryingNeverHoldsUpDisconnectOrDestruction) {
  for (bool disconnectFirst : {true, false}) {
    Settings s = settings();
    // A back-off far longer than the bound below: a client that waited it out is seen.
    s.timings.subscribeRetryStep = 120s;
    s.timings.maxSubscribeRetryInterval = 120s;
    auto client = std::make_unique<Client>(std::move(s));
    auto session = connect(*client);
    ASSERT_TRUE(session);
    auto first = client->subscribeRetrying("gw/#", 0, recorder(), outcomeRecorder());
    ASSERT_TRUE(session->answerSubscribe(0x80));
    ASSERT_TRUE(first->waitFor(20s));  // and the back-off has begun

    auto gone = std::async(std::launch::async, [&] {
      if (disconnectFirst) client->disconnect(250ms);
      client.reset();
    });
    EXPECT_EQ(gone.wait_for(30s), std::future_status::ready)
        << "disconnect first: " << disconnectFirst;
    if (disconnectFirst) {
      EXPECT_EQ(session->readPacket(), bytes({0xe0, 0x00}));
    }
  }
}

TEST_F(FakeBrokerTest, ConnectionLostDuringTheBackOffEndsTheRetrying) {
  Settings s = settings();
  s.timings.subscribeRetryStep = 100ms;
  s.timings.maxSubscribeRetryInterval = 100ms;
  Client client(std::move(s));
  auto session = connect(client);
  ASSERT_TRUE(session);
  auto first = client.subscribeRetrying("gw/#", 0, recorder(), outcomeRecorder());
  ASSERT_TRUE(session->answerSubscribe(0x80));
  ASSERT_TRUE(first->waitFor(20s));

  session->close();
  auto again = acceptConnected();
  ASSERT_TRUE(again);
  ASSERT_TRUE(waitUntil([&] { return events.connects == 2; }));
  // The new connection's on-connect callback (here: none) subscribes afresh;
  // the old subscription's back-off would have run out many times by now.
  EXPECT_EQ(again->readPacket(1500ms), std::nullopt);
  EXPECT_EQ(events.outcomes(), std::vector<std::string>{"subscription refused by broker"});
}

TEST_F(FakeBrokerTest, SilentBrokerGetsPingreqAndTheConnectionIsLostWithoutPingresp) {
  Settings s = settings();
  s.timings.keepAlive = 1s;
  s.timings.pingTimeout = 2s;  // time for the test thread to answer the first one
  Client client(std::move(s));
  auto token = client.connect();
  auto session = broker.accept();
  ASSERT_TRUE(session);
  auto connectBytes = session->readPacket();
  ASSERT_TRUE(connectBytes);
  EXPECT_EQ(static_cast<uint8_t>((*connectBytes)[11]), 1);  // keep-alive in whole seconds
  session->send(connack(0));
  ASSERT_TRUE(token->waitFor(20s));

  // An answered PINGREQ keeps the connection.
  EXPECT_EQ(session->readPacket(), bytes({0xc0, 0x00}));
  session->send(bytes({0xd0, 0x00}));
  // The next one goes unanswered.
  EXPECT_EQ(session->readPacket(), bytes({0xc0, 0x00}));
  ASSERT_TRUE(waitUntil([&] { return events.lostCount() == 1; }));
  {
    std::lock_guard lock(events.mu);
    EXPECT_EQ(events.lostReasons[0], "pingresp not received, disconnecting");
  }
  EXPECT_TRUE(session->waitForClose());
  // Reconnection follows.
  auto again = broker.accept();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->readPacket());
}

TEST_F(FakeBrokerTest, SlowCallbackStallsTheReaderUntilItReturns) {
  Client client(settings());
  auto session = connect(client);
  ASSERT_TRUE(session);

  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  std::atomic<bool> entered{false};
  auto token = client.subscribe("t/#", 0, [&](Client&, const Message& message) {
    entered = true;
    std::unique_lock lock(gateMu);
    gateCv.wait(lock, [&] { return open; });
    std::lock_guard eventsLock(events.mu);
    events.messages.push_back(message);
  });
  ASSERT_TRUE(session->readPacket());
  session->send(bytes({0x90, 0x03, 0x00, 0x01, 0x00}));
  ASSERT_TRUE(token->waitFor(20s));

  auto second = client.subscribe("u", 0, recorder());
  ASSERT_TRUE(session->readPacket());
  std::string burst;
  for (int i = 0; i < 5; ++i) burst += publishPacket("t/" + std::to_string(i), "m");
  burst += bytes({0x90, 0x03, 0x00, 0x02, 0x00});  // SUBACK behind the messages
  session->send(burst);

  ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
  // While the first callback runs, the SUBACK behind the messages is not read.
  EXPECT_FALSE(second->waitFor(300ms));
  {
    std::lock_guard lock(gateMu);
    open = true;
  }
  gateCv.notify_all();
  ASSERT_TRUE(second->waitFor(20s));
  EXPECT_FALSE(second->error());
  ASSERT_TRUE(waitUntil([&] { return events.messageCount() == 5; }));
  std::lock_guard lock(events.mu);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(events.messages[i].topic, "t/" + std::to_string(i));
}

TEST_F(FakeBrokerTest, OversizedPublishIsSkippedReportedOnceAndTheConnectionGoesOn) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::size_t>> skipped;
  Settings s = settings();
  s.onOversizedMessage = [&](Client&, const std::string& topic, std::size_t bytes) {
    std::lock_guard lock(mu);
    skipped.emplace_back(topic, bytes);
  };
  Client client(s);
  auto session = connect(client);
  ASSERT_TRUE(session);
  subscribe(client, *session, "#");
  session->send(publishPacket("big", std::string(1024 * 1024, 'b')));
  session->send(publishPacket("small", "s"));
  ASSERT_TRUE(waitUntil([&] { return events.messageCount() == 1; }));
  std::lock_guard lock(events.mu);
  EXPECT_EQ(events.messages[0].topic, "small");
  EXPECT_TRUE(events.lostReasons.empty());
  std::lock_guard skippedLock(mu);
  // The remaining length: topic length, topic and payload.
  EXPECT_EQ(skipped,
            (std::vector<std::pair<std::string, std::size_t>>{{"big", 2 + 3 + 1024 * 1024}}));
}

TEST_F(FakeBrokerTest, MalformedPacketLosesTheConnectionAndReconnects) {
  Client client(settings());
  auto session = connect(client);
  ASSERT_TRUE(session);
  ASSERT_TRUE(waitUntil([&] { return events.connects == 1; }));
  session->send(bytes({0x00, 0x00}));
  ASSERT_TRUE(waitUntil([&] { return events.lostCount() == 1; }));
  {
    std::lock_guard lock(events.mu);
    EXPECT_EQ(events.lostReasons[0], "malformed packet: reserved packet type 0");
  }
  auto again = acceptConnected();
  ASSERT_TRUE(again);
  ASSERT_TRUE(waitUntil([&] { return events.connects == 2; }));
  EXPECT_TRUE(client.isConnected());
}

TEST_F(FakeBrokerTest, PacketsNotTakenByABlockedWriterTimeOut) {
  Settings s = settings();
  s.timings.writeTimeout = 200ms;
  Client client(std::move(s));
  auto session = connect(client);
  ASSERT_TRUE(session);
  // The broker reads nothing: once the socket buffers are full the writer is
  // stuck in its write and later publications are never taken.
  std::string big(4 * 1024 * 1024, 'x');
  TokenPtr last;
  bool timedOut = false;
  for (int i = 0; i < 64 && !timedOut; ++i) {
    last = client.publish("fill", 0, false, big);
    if (last->waitFor(1s) && last->error()) {
      EXPECT_EQ(last->error()->message(), "publish was broken by timeout");
      timedOut = true;
    }
  }
  ASSERT_TRUE(timedOut);
  auto subscribed = client.subscribe("t", 0, recorder());
  ASSERT_TRUE(subscribed->waitFor(20s));
  ASSERT_TRUE(subscribed->error());
  EXPECT_EQ(subscribed->error()->message(), "subscribe was broken by timeout");
}

TEST_F(FakeBrokerTest, DisconnectSendsDisconnectAndReportsNoLoss) {
  Client client(settings());
  auto session = connect(client);
  ASSERT_TRUE(session);
  client.disconnect(1s);
  EXPECT_EQ(session->readPacket(), bytes({0xe0, 0x00}));
  EXPECT_TRUE(session->waitForClose());
  EXPECT_FALSE(client.isConnected());
  EXPECT_EQ(client.publish("a", 0, false, "x")->error()->message(), "not Connected");
  EXPECT_EQ(events.lostCount(), 0u);
}

TEST_F(FakeBrokerTest, DisconnectDuringAnUnansweredConnectEndsTheAttempt) {
  Client client(settings());
  auto token = client.connect();
  auto session = broker.accept();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->readPacket(), connect311);
  // No CONNACK: the attempt would wait for its 10 s deadline.
  client.disconnect(250ms);
  ASSERT_TRUE(token->waitFor(20s));
  ASSERT_TRUE(token->error());
  EXPECT_FALSE(client.isConnected());
  // The connection is closed without a DISCONNECT, and no fall-back follows.
  EXPECT_EQ(session->readPacket(), std::nullopt);
  EXPECT_FALSE(broker.accept(300ms));
  EXPECT_EQ(events.connects, 0);
}

TEST_F(FakeBrokerTest, PingreqFollowsSilenceFromTheBrokerEvenWhileTheClientSends) {
  Settings s = settings();
  s.timings.keepAlive = 1s;
  s.timings.pingTimeout = 10s;
  Client client(std::move(s));
  auto token = client.connect();
  auto session = broker.accept();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->readPacket());
  session->send(connack(0));
  ASSERT_TRUE(token->waitFor(20s));

  // The client keeps publishing, so it is never silent itself; the broker is.
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    while (!stop) {
      client.publish("t", 0, false, "x")->waitFor(1s);
      std::this_thread::sleep_for(100ms);
    }
  });
  bool sawPingreq = false;
  for (int i = 0; i < 200 && !sawPingreq; ++i) {
    auto packet = session->readPacket();
    if (!packet) break;
    sawPingreq = *packet == bytes({0xc0, 0x00});
  }
  stop = true;
  publisher.join();
  EXPECT_TRUE(sawPingreq);
}

TEST_F(FakeBrokerTest, PacketIdentifiersRunOutAndWrapToTheNextFreeOne) {
  Client client(settings());
  auto session = connect(client);
  ASSERT_TRUE(session);
  // Reads every SUBSCRIBE and keeps the identifier of the last one.
  std::atomic<int> subscribes{0};
  std::atomic<int> lastId{0};
  std::thread reader([&] {
    while (auto packet = session->readPacket(5s)) {
      if (static_cast<uint8_t>((*packet)[0]) != 0x82) continue;
      size_t idAt = packet->size() - 2 - 2 - 1 - 1;  // before the length, "f" and the QoS
      lastId =
          static_cast<uint8_t>((*packet)[idAt]) << 8 | static_cast<uint8_t>((*packet)[idAt + 1]);
      ++subscribes;
    }
  });
  std::vector<TokenPtr> pending;
  for (int i = 0; i < 0xffff; ++i) pending.push_back(client.subscribe("f", 0, recorder()));
  auto exhausted = client.subscribe("f", 0, recorder());
  ASSERT_TRUE(exhausted->waitFor(20s));
  ASSERT_TRUE(exhausted->error());
  EXPECT_EQ(exhausted->error()->message(), "no message IDs available");
  ASSERT_TRUE(waitUntil([&] { return subscribes == 0xffff; }));
  EXPECT_EQ(lastId, 0xffff);

  session->send(bytes({0x90, 0x03, 0x00, 0x05, 0x00}));
  ASSERT_TRUE(pending[4]->waitFor(20s));
  EXPECT_FALSE(pending[4]->error());
  auto reused = client.subscribe("f", 0, recorder());
  ASSERT_TRUE(waitUntil([&] { return subscribes == 0x10000; }));
  EXPECT_EQ(lastId, 5);
  EXPECT_FALSE(reused->waitFor(0ms));

  client.disconnect(1s);
  reader.join();
  ASSERT_TRUE(pending[0]->waitFor(20s));
  EXPECT_TRUE(pending[0]->error());
}

TEST_F(FakeBrokerTest, ReconnectionRetriesRefusalsWithoutFallBackUntilAccepted) {
  Client client(settings());
  auto session = connect(client);
  ASSERT_TRUE(session);
  session->close();
  for (int refusal = 0; refusal < 3; ++refusal) {
    auto attempt = broker.accept();
    ASSERT_TRUE(attempt);
    // Every attempt speaks MQTT 3.1.1, the version that succeeded before.
    EXPECT_EQ(attempt->readPacket(), connect311) << "attempt " << refusal;
    attempt->send(connack(3));
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(client.publish("t", 0, false, "x")->error()->message(),
              "connection lost, reconnecting");
  }
  auto accepted = acceptConnected();
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(waitUntil([&] { return events.connects == 2; }));
  EXPECT_TRUE(client.isConnected());
  EXPECT_TRUE(waitUntil([&] { return events.lostCount() == 1; }));
  EXPECT_EQ(events.lostCount(), 1u) << "failed reconnections are not reported";
}

TEST_F(FakeBrokerTest, ClientsAreDestroyedCleanlyInEveryState) {
  // Each session is declared before its client, so the client goes first: a
  // session closed under a live client would make it fall back to MQTT 3.1 on a
  // connection that the next round would then accept.
  for (int round = 0; round < 10; ++round) {
    { Client idle(settings()); }
    {
      std::unique_ptr<FakeSession> session;
      Client connecting(settings());
      connecting.connect();
      session = broker.accept();
      ASSERT_TRUE(session);
    }
    {
      std::unique_ptr<FakeSession> session;
      Client connected(settings());
      session = connect(connected);
      ASSERT_TRUE(session);
      connected.publish("t", 0, false, "x");
    }
    {
      std::unique_ptr<FakeSession> attempt;
      Client reconnecting(settings());
      auto session = connect(reconnecting);
      ASSERT_TRUE(session);
      session->close();
      attempt = broker.accept();  // the reconnection, left unanswered
      ASSERT_TRUE(attempt);
    }
  }
}

TEST_F(FakeBrokerTest, MessageCallbackWaitingOnATokenDoesNotStopTheConnection) {
  Client client(settings());
  auto session = connect(client);
  ASSERT_TRUE(session);
  std::mutex innerMu;
  TokenPtr inner;
  std::optional<Error> waited;
  std::atomic<bool> returned{false};
  subscribe(client, *session, "t/#");
  auto outer = client.subscribe("t/#", 0, [&](Client& c, const Message&) {
    auto token = c.subscribe("u", 0, recorder());
    auto outcome = token->wait();
    std::lock_guard lock(innerMu);
    inner = token;
    waited = outcome;
    returned = true;
  });
  ASSERT_TRUE(session->readPacket());
  session->send(bytes({0x90, 0x03, 0x00, 0x02, 0x00}));
  ASSERT_TRUE(outer->waitFor(20s));

  session->send(publishPacket("t/1", "m"));
  ASSERT_TRUE(waitUntil([&] { return returned.load(); }));
  session->close();
  {
    std::lock_guard lock(innerMu);
    ASSERT_TRUE(waited);
    EXPECT_TRUE(waited->is(ClientError::wouldBlock)) << waited->message();
    // The inner SUBSCRIBE went out once the callback returned; the loss ends it.
    ASSERT_TRUE(inner->waitFor(20s));
    ASSERT_TRUE(inner->error());
    EXPECT_EQ(inner->error()->message(), "connection lost before Subscribe completed");
  }
  ASSERT_TRUE(waitUntil([&] { return events.lostCount() == 1; }));
  auto again = acceptConnected();
  ASSERT_TRUE(again);
  ASSERT_TRUE(waitUntil([&] { return events.connects == 2; }));
}

TEST_F(FakeBrokerTest, TopicOrFilterHoldingNulIsRefusedWithoutSendingAnything) {
  Client client(settings());
  auto session = connect(client);
  ASSERT_TRUE(session);
  const std::string withNul("gw\0x", 4);
  auto subscribed = client.subscribe(withNul + "/#", 0, recorder());
  ASSERT_TRUE(subscribed->waitFor(20s));
  ASSERT_TRUE(subscribed->error());
  EXPECT_EQ(subscribed->error()->message(), "invalid Topic; topic filter holds U+0000");
  auto published = client.publish(withNul + "/0x01", 0, false, "x");
  ASSERT_TRUE(published->waitFor(20s));
  ASSERT_TRUE(published->error());
  EXPECT_EQ(published->error()->message(), "invalid Topic; topic holds U+0000");
  // Nothing went out: the next packet is the DISCONNECT.
  client.disconnect(1s);
  EXPECT_EQ(session->readPacket(), bytes({0xe0, 0x00}));
}

TEST_F(FakeBrokerTest, AHangingLookupBoundsNeitherTheDialLimitNorDisconnect) {
  Settings limited = settings();
  limited.brokerURL = "tcp://" + quillmar::testing::blockedHost + ":1883";
  limited.timings.dialTimeout = 200ms;
  limited.timings.connectTimeout = 200ms;
  Client timedOut(std::move(limited));
  auto dialed = timedOut.connect();
  ASSERT_TRUE(dialed->waitFor(20s));
  ASSERT_TRUE(dialed->error());
  EXPECT_EQ(dialed->error()->message(), "network Error : i/o timeout (dial)");

  Settings patient = settings();
  patient.brokerURL = "tcp://" + quillmar::testing::blockedHost + ":1883";
  {
    Client stopped(std::move(patient));
    auto token = stopped.connect();
    ASSERT_TRUE(waitUntil([] { return quillmar::testing::blockedLookups() == 2; }));
    stopped.disconnect(250ms);
    ASSERT_TRUE(token->waitFor(20s));
    ASSERT_TRUE(token->error());
    EXPECT_FALSE(stopped.isConnected());
  }
  // Both attempts ended, and the client is gone, while the lookups still hang.
  EXPECT_EQ(quillmar::testing::blockedLookups(), 2);
  quillmar::testing::releaseBlockedLookups();
  EXPECT_TRUE(waitUntil([] { return quillmar::testing::blockedLookups() == 0; }));
}

TEST_F(FakeBrokerTest, ProxyThatRefusesTheTunnelIsANetworkError) {
  quillmar::testing::Socks5ServerOptions refusing;
  refusing.replyCode = 5;  // connection refused
  auto proxy = quillmar::testing::Socks5Server::start(refusing);
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  std::string proxyUrl = (*proxy)->url();
  setenv("all_proxy", proxyUrl.c_str(), 1);
  unsetenv("ALL_PROXY");
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  Client client(settings());
  auto token = client.connect();
  bool done = token->waitFor(20s);
  unsetenv("all_proxy");
  ASSERT_TRUE(done);
  ASSERT_TRUE(token->error());
  EXPECT_EQ(token->error()->message().rfind("network Error : ", 0), 0u)
      << token->error()->message();
  EXPECT_EQ((*proxy)->requests().size(), 1u);
  EXPECT_FALSE(broker.accept(300ms)) << "nothing reaches the broker, no fall-back";
}

// A publication's completion runs on the executor, inside the writer's
// completion of the write that carried it; what it publishes from there goes
// out after that write, each packet once, and every token completes.
TEST_F(FakeBrokerTest, PublicationsFromACompletionCallbackGoOutInTurnAndComplete) {
  Client client(settings());
  auto session = connect(client);
  ASSERT_TRUE(session);
  std::mutex mu;
  std::vector<TokenPtr> followUps;
  auto handler = [&](Client& c, const Message&) {
    auto first = c.publish("p/1", 0, false, "1");
    first->whenDone([&c, &mu, &followUps](const std::optional<Error>&) {
      auto a = c.publish("p/a", 0, false, "a");
      auto b = c.publish("p/b", 0, false, "b");
      std::lock_guard lock(mu);
      followUps = {a, b};
    });
  };
  auto sub = client.subscribe("t", 0, handler);
  auto packet = session->readPacket();
  ASSERT_TRUE(packet);
  session->send(subackFor(*packet, 0x00));
  ASSERT_TRUE(sub->waitFor(20s));
  session->send(publishPacket("t", "go"));
  EXPECT_EQ(session->readPacket(), publishPacket("p/1", "1"));
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mu);
    return followUps.size() == 2;
  }));
  std::vector<TokenPtr> tokens;
  {
    std::lock_guard lock(mu);
    tokens = followUps;
  }
  EXPECT_EQ(session->readPacket(), publishPacket("p/a", "a"));
  EXPECT_EQ(session->readPacket(), publishPacket("p/b", "b"));
  EXPECT_TRUE(tokens[0]->waitFor(20s)) << "p/a never completed";
  EXPECT_TRUE(tokens[1]->waitFor(20s)) << "p/b never completed";
}

}  // namespace
}  // namespace quillmar::mqtt
