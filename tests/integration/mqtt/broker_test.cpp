// The client against a real mosquitto with a TLS listener that requires client
// certificates.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mqtt/client.h"
#include "mqtt/client_error.h"
#include "net/io_thread.h"
#include "support/client_settings.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/socks5_server.h"
#include "tls/tls_config.h"

namespace quillmar::mqtt {
namespace {

using namespace std::chrono_literals;
using testing::clientSettings;
using testing::Mosquitto;
using testing::waitUntil;

// A publication's outcome, waited for: success once it was written.
::testing::AssertionResult written(const TokenPtr& token) {
  WaitResult outcome = token->waitFor(20s);
  if (!outcome) return ::testing::AssertionFailure() << "still pending after 20 s";
  if (outcome.error) return ::testing::AssertionFailure() << outcome.error->message();
  return ::testing::AssertionSuccess();
}

// Messages received by a callback, readable from the test thread.
class Inbox {
 public:
  MessageHandler handler() {
    return [this](Client&, const Message& message) {
      std::lock_guard lock(mu_);
      messages_.push_back(message);
    };
  }
  std::vector<Message> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  size_t size() const { return messages().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<Message> messages_;
};

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto broker = Mosquitto::start();
    ASSERT_TRUE(broker.ok()) << broker.error().message();
    broker_ = std::move(*broker);
  }

  Settings settings(std::string clientId) {
    Settings s = clientSettings(*broker_, std::move(clientId));
    s.timings.keepAlive = 2s;
    s.timings.pingTimeout = 2s;
    s.timings.connectTimeout = 10s;
    s.timings.dialTimeout = 10s;
    s.timings.reconnectStep = 100ms;
    s.timings.lossAllowance = 100ms;
    return s;
  }

  std::unique_ptr<Mosquitto> broker_;
};

TEST_F(BrokerTest, SubscribesInOnConnectAndReceivesItsOwnPublicationsInOrder) {
  Inbox inbox;
  std::atomic<int> subscribed{0};
  Settings s = settings("echo-client");
  s.onConnect = [&](Client& client) {
    auto token = client.subscribe("gw/#", 0, inbox.handler());
    token->wait();
    if (!token->error()) ++subscribed;
  };
  Client client(std::move(s));
  auto connected = client.connect();
  ASSERT_TRUE(connected->waitFor(30s));
  ASSERT_FALSE(connected->error()) << connected->error()->message();
  EXPECT_TRUE(client.isConnected());
  ASSERT_TRUE(waitUntil([&] { return subscribed == 1; }));

  constexpr int count = 50;
  for (int i = 0; i < count; ++i) {
    auto published = client.publish("gw/seg1/0x0" + std::to_string(i % 3), 0, false,
                                    "payload " + std::to_string(i));
    ASSERT_TRUE(published->waitFor(30s));
    ASSERT_FALSE(published->error()) << published->error()->message();
  }
  // The bare prefix matches the "/#" filter too.
  client.publish("gw", 0, false, "bare")->wait();
  ASSERT_TRUE(waitUntil([&] { return inbox.size() == count + 1; }));
  auto messages = inbox.messages();
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(messages[i].topic, "gw/seg1/0x0" + std::to_string(i % 3));
    EXPECT_EQ(messages[i].payload, "payload " + std::to_string(i));
    EXPECT_EQ(messages[i].qos, 0);
  }
  EXPECT_EQ(messages[count].topic, "gw");

  client.disconnect(250ms);
  EXPECT_FALSE(client.isConnected());
  // A requested disconnection sends DISCONNECT before closing.
  EXPECT_TRUE(broker_->waitForLog("Client echo-client disconnected"));
}

// Records the connection-lost reasons and counts on-connect calls that
// subscribed, for tests that take the broker away.
struct Lifecycle {
  std::mutex mu;
  std::vector<std::string> lostReasons;
  std::atomic<int> subscribed{0};

  size_t lostCount() {
    std::lock_guard lock(mu);
    return lostReasons.size();
  }
};

TEST_F(BrokerTest, BrokerRestartIsSurvivedWithResubscriptionAndNoDuplicates) {
  Inbox inbox;
  Lifecycle life;
  Settings s = settings("restart-client");
  s.onConnect = [&](Client& client) {
    auto token = client.subscribe("gw/#", 0, inbox.handler());
    token->wait();
    if (!token->error()) ++life.subscribed;
  };
  s.onConnectionLost = [&](Client&, const Error& reason) {
    std::lock_guard lock(life.mu);
    life.lostReasons.push_back(reason.message());
  };
  Client client(std::move(s));
  EXPECT_EQ(client.publish("gw/a", 0, false, "early")->error()->message(), "not Connected");
  auto connected = client.connect();
  ASSERT_TRUE(connected->waitFor(30s));
  ASSERT_FALSE(connected->error()) << connected->error()->message();
  ASSERT_TRUE(waitUntil([&] { return life.subscribed == 1; }));
  ASSERT_TRUE(written(client.publish("gw/a", 0, false, "before")));
  ASSERT_TRUE(waitUntil([&] { return inbox.size() == 1; }));

  broker_->stop();
  ASSERT_TRUE(waitUntil([&] { return life.lostCount() == 1; }));
  EXPECT_FALSE(client.isConnected());
  auto whileAway = client.publish("gw/a", 0, false, "lost");
  ASSERT_TRUE(whileAway->error());
  EXPECT_EQ(whileAway->error()->message(), "connection lost, reconnecting");
  EXPECT_TRUE(whileAway->error()->is(ClientError::reconnecting));

  ASSERT_TRUE(broker_->restart().ok());
  ASSERT_TRUE(waitUntil([&] { return life.subscribed == 2; }));
  EXPECT_TRUE(client.isConnected());
  ASSERT_TRUE(written(client.publish("gw/a", 0, false, "after")));
  ASSERT_TRUE(written(client.publish("gw/a", 0, false, "last")));
  ASSERT_TRUE(waitUntil([&] { return inbox.size() >= 3; }));
  // The re-subscription replaced the binding: each message arrives once.
  ASSERT_TRUE(waitUntil([&] {
    auto messages = inbox.messages();
    return !messages.empty() && messages.back().payload == "last";
  }));
  std::vector<std::string> payloads;
  for (const auto& message : inbox.messages()) payloads.push_back(message.payload);
  EXPECT_EQ(payloads, (std::vector<std::string>{"before", "after", "last"}));
  EXPECT_EQ(life.lostCount(), 1u);
}

TEST_F(BrokerTest, DisconnectWhileTheBrokerIsAwayEndsTheReconnection) {
  Lifecycle life;
  Settings s = settings("away-client");
  s.onConnectionLost = [&](Client&, const Error& reason) {
    std::lock_guard lock(life.mu);
    life.lostReasons.push_back(reason.message());
  };
  Client client(std::move(s));
  auto connected = client.connect();
  ASSERT_TRUE(connected->waitFor(30s));
  ASSERT_FALSE(connected->error());
  broker_->stop();
  ASSERT_TRUE(waitUntil([&] { return life.lostCount() == 1; }));
  client.disconnect(250ms);
  EXPECT_FALSE(client.isConnected());
  auto afterwards = client.publish("gw/a", 0, false, "x");
  ASSERT_TRUE(afterwards->error());
  EXPECT_EQ(afterwards->error()->message(), "not Connected");
}

TEST_F(BrokerTest, CaFileThatDidNotIssueTheBrokerCertificateFailsTheHandshake) {
  TLSFiles files = broker_->tlsFiles();
  files.caCert = broker_->certs().otherCA.cert;
  auto tls = newTLSConfig(files);
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  Settings s = settings("wrong-ca");
  s.tls = *tls;
  Client client(std::move(s));
  auto connected = client.connect();
  ASSERT_TRUE(connected->waitFor(30s));
  ASSERT_TRUE(connected->error());
  std::string text = connected->error()->message();
  EXPECT_EQ(text.rfind("network Error : tls: the CA file " + files.caCert +
                           " does not trust the broker's certificate (",
                       0),
            0u)
      << text;
}

// Sets or removes environment variables for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) {
      const char* old = getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(BrokerTest, ConnectsThroughTheSocksProxyOfAllProxy) {
  auto proxy = testing::Socks5Server::start();
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  std::string proxyUrl = (*proxy)->url();
  Inbox inbox;
  {
    ScopedEnv env({{"all_proxy", proxyUrl.c_str()},
                   {"ALL_PROXY", nullptr},
                   {"NO_PROXY", nullptr},
                   {"no_proxy", nullptr}});
    Client client(settings("proxied"));
    auto connected = client.connect();
    ASSERT_TRUE(connected->waitFor(30s));
    ASSERT_FALSE(connected->error()) << connected->error()->message();
    auto subscribed = client.subscribe("p/#", 0, inbox.handler());
    ASSERT_TRUE(subscribed->waitFor(30s));
    ASSERT_FALSE(subscribed->error());
    ASSERT_TRUE(written(client.publish("p/1", 0, false, "through")));
    ASSERT_TRUE(waitUntil([&] { return inbox.size() == 1; }));
  }
  auto requests = (*proxy)->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].host, "127.0.0.1");
  EXPECT_EQ(requests[0].port, broker_->port());

  // Upper-case ALL_PROXY alone does not turn the proxy on.
  ScopedEnv upperOnly({{"all_proxy", nullptr}, {"ALL_PROXY", proxyUrl.c_str()}});
  Client direct(settings("direct"));
  auto connected = direct.connect();
  ASSERT_TRUE(connected->waitFor(30s));
  ASSERT_FALSE(connected->error()) << connected->error()->message();
  EXPECT_EQ((*proxy)->connections(), 1u);
}

TEST_F(BrokerTest, RetainedMessageArrivesAfterSubscribingWithItsFlag) {
  {
    Client publisher(settings(""));  // a zero-length client identifier is accepted
    auto connected = publisher.connect();
    ASSERT_TRUE(connected->waitFor(30s));
    ASSERT_FALSE(connected->error()) << connected->error()->message();
    ASSERT_TRUE(written(publisher.publish("gw/kept", 0, true, "retained")));
    publisher.disconnect(250ms);
  }
  Inbox inbox;
  Client client(settings("late-subscriber"));
  auto connected = client.connect();
  ASSERT_TRUE(connected->waitFor(30s));
  ASSERT_FALSE(connected->error());
  auto subscribed = client.subscribe("gw/#", 0, inbox.handler());
  ASSERT_TRUE(subscribed->waitFor(30s));
  ASSERT_FALSE(subscribed->error());
  ASSERT_TRUE(waitUntil([&] { return inbox.size() == 1; }));
  auto message = inbox.messages()[0];
  EXPECT_EQ(message.topic, "gw/kept");
  EXPECT_EQ(message.payload, "retained");
  EXPECT_TRUE(message.retained);
}

// A client whose reads are held from the test, and one that publishes to it.
class HeldReadsTest : public BrokerTest {
 protected:
  using Clock = std::chrono::steady_clock;
  struct Delivery {
    Message message;
    Clock::time_point deliveredAt;
  };

  void SetUp() override {
    BrokerTest::SetUp();
    Settings s = settings("held-reader");
    s.io = io_;
    reader_ = std::make_unique<Client>(std::move(s));
    ASSERT_TRUE(reader_->connect()->waitFor(30s));
    auto subscribed = reader_->subscribe("held/#", 0, [this](Client&, const Message& message) {
      {
        std::lock_guard lock(mu_);
        deliveries_.push_back({message, Clock::now()});
      }
      if (onDelivery_) onDelivery_();
    });
    ASSERT_TRUE(subscribed->waitFor(30s));
    ASSERT_FALSE(subscribed->error());
    writer_ = std::make_unique<Client>(settings("held-writer"));
    ASSERT_TRUE(writer_->connect()->waitFor(30s));
  }

  // The client's last reference must not be dropped on the executor's own
  // thread: it goes first, then the executor stops.
  void TearDown() override {
    writer_.reset();
    reader_.reset();
    io_->stop();
  }

  // Holds (or ends the hold, for an `until` already past) on the reader's
  // executor; returns once it has, with the time just before.
  Clock::time_point holdUntil(Clock::time_point until) {
    std::promise<Clock::time_point> held;
    boost::asio::post(io_->executor(), [&] {
      Clock::time_point before = Clock::now();
      reader_->holdReadsUntil(until);
      held.set_value(before);
    });
    return held.get_future().get();
  }

  std::vector<Delivery> delivered() {
    std::lock_guard lock(mu_);
    return deliveries_;
  }

  IoThreadPtr io_ = std::make_shared<IoThread>();
  std::unique_ptr<Client> reader_;
  std::unique_ptr<Client> writer_;
  std::function<void()> onDelivery_;  // set before the first delivery, on the executor after
  std::mutex mu_;
  std::vector<Delivery> deliveries_;
};

// Messages that come while reads are held wake nobody: they are delivered
// when the hold ends, each dated from the hold's beginning (the broker sends
// each as a TLS record of its own, and one read of the socket takes them
// all). A hold ended early lets the next message through at once, dated from
// its own reading.
TEST_F(HeldReadsTest, AreDeliveredAtTheHoldsEndDatedFromItsBeginning) {
  constexpr std::size_t kHeld = 3;
  const Clock::time_point holdEnd = Clock::now() + 700ms;
  const Clock::time_point holdBegan = holdUntil(holdEnd);
  const Clock::time_point sentAt = Clock::now();
  for (std::size_t i = 0; i < kHeld; ++i) {
    ASSERT_TRUE(written(writer_->publish("held/a", 0, false, "held " + std::to_string(i))));
  }
  ASSERT_TRUE(waitUntil([&] { return delivered().size() == kHeld; }));
  for (std::size_t i = 0; i < kHeld; ++i) {
    Delivery held = delivered()[i];
    EXPECT_EQ(held.message.payload, "held " + std::to_string(i));
    EXPECT_GE(held.deliveredAt, holdEnd) << i;
    EXPECT_GE(held.message.received, holdBegan) << i;
    EXPECT_LE(held.message.received, sentAt) << i;
  }

  holdUntil(Clock::now() + 60s);
  holdUntil(Clock::now());
  const Clock::time_point resentAt = Clock::now();
  ASSERT_TRUE(written(writer_->publish("held/a", 0, false, "after the hold")));
  ASSERT_TRUE(waitUntil([&] { return delivered().size() == kHeld + 1; }));
  EXPECT_EQ(delivered()[kHeld].message.payload, "after the hold");
  EXPECT_GE(delivered()[kHeld].message.received, resentAt);
}

// Over 16 KiB wake the reader in a hold, and one read of the socket takes
// all five records (Asio reads up to 17 KiB at a time). The first delivery
// ends the hold, as a gateway line that takes its request does: the records
// still buffered came in the hold too, and keep its date.
TEST_F(HeldReadsTest, RecordsStillBufferedWhenTheHoldEndsKeepItsDate) {
  onDelivery_ = [this] {
    if (delivered().size() == 1) reader_->holdReadsUntil(Clock::now());
  };
  constexpr std::size_t kHeld = 5;
  holdUntil(Clock::now() + 60s);
  const Clock::time_point sentAt = Clock::now();
  for (std::size_t i = 0; i < kHeld; ++i) {
    std::string payload(i + 1 < kHeld ? 3500 : 2500, static_cast<char>('a' + i));
    ASSERT_TRUE(written(writer_->publish("held/a", 0, false, std::move(payload))));
  }
  ASSERT_TRUE(waitUntil([&] { return delivered().size() == kHeld; }));
  for (std::size_t i = 0; i < kHeld; ++i) {
    EXPECT_LE(delivered()[i].message.received, sentAt) << i;
  }
}
}  // namespace
}  // namespace quillmar::mqtt
