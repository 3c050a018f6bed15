// The client against a real mosquitto with a TLS listener that requires client
// certificates.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "mqtt/client.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "tls_config.h"

namespace quillmar::mqtt {
namespace {

using namespace std::chrono_literals;
using testing::Mosquitto;
using testing::waitUntil;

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
    auto tls = newTLSConfig(broker_->clientConfig());
    ASSERT_TRUE(tls.ok()) << tls.error().message();
    tls_ = *tls;
  }

  Settings settings(std::string clientId) {
    Settings s;
    s.brokerURL = "ssl://" + broker_->host() + ":" + std::to_string(broker_->port());
    s.clientID = std::move(clientId);
    s.tls = tls_;
    s.timings.keepAlive = 2s;
    s.timings.pingTimeout = 2s;
    s.timings.connectTimeout = 10s;
    s.timings.dialTimeout = 10s;
    s.timings.reconnectStep = 100ms;
    s.timings.lossAllowance = 100ms;
    return s;
  }

  std::unique_ptr<Mosquitto> broker_;
  TLSConfig tls_;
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

}  // namespace
}  // namespace quillmar::mqtt
