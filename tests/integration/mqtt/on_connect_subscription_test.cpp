// Both programs' on-connect callbacks against a scripted broker that refuses
// the first subscription: each logs the refusal, subscribes again on the same
// connection and logs the success; quillmar's start gate opens at the refusal.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "exchange/response_handler.h"
#include "gateway/broker_side.h"
#include "log/log.h"
#include "mqtt/client.h"
#include "poller/answer_subscription.h"
#include "support/fake_broker.h"
#include "support/process.h"

namespace quillmar {
namespace {

using namespace std::chrono_literals;

// The lines logged while it lives, without their time stamp and program name.
class CapturedLog {
 public:
  CapturedLog() {
    logger.captureForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line.substr(line.find(": ", 9) + 2));
    });
  }
  ~CapturedLog() { logger.captureForTesting({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Program {
  const char* name;
  std::string filter;
  // The program's on-connect callback; `firstOutcome` is quillmar's start
  // gate, which the gateway does not have.
  std::function<void(mqtt::Client&, StartGate& firstOutcome)> onConnect;
  std::vector<std::string> linesBeforeTheOutcome;
  bool opensTheGate;  // at the first outcome, even a refusal
};

TEST(OnConnectSubscription, EachProgramSubscribesAgainAfterARefusalUntilGranted) {
  std::unique_ptr<handler> answers = newHandler(Config{});
  const std::vector<busgw::ServedSegment> segments{{"gw/bus1/+", nullptr}};
  const Program programs[] = {
      {"quillmar",
       "gw/#",
       [&](mqtt::Client& client, StartGate& gate) {
         subscribeAnswers(client, "ssl://broker:8883", "gw/#", *answers, gate);
       },
       {"connected to ssl://broker:8883\n"},
       true},
      {"quillmar-gateway",
       "gw/bus1/+",
       [&](mqtt::Client& client, StartGate&) { busgw::subscribeSegments(client, segments); },
       {},
       false},
  };
  for (const Program& program : programs) {
    SCOPED_TRACE(program.name);
    // A broker of its own: the last row's client, losing its session as the
    // row ends, may reconnect before it is gone, and that connection must not
    // be the one this row accepts.
    mqtt::testing::FakeBroker broker;
    CapturedLog log;
    StartGate gate;
    mqtt::Settings settings;
    settings.brokerURL = broker.url();
    settings.clientID = "fake";
    settings.timings.subscribeRetryStep = 10ms;
    settings.onConnect = [&](mqtt::Client& client) { program.onConnect(client, gate); };
    mqtt::Client client(std::move(settings));
    client.connect();
    auto session = broker.accept();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->answerConnect());

    ASSERT_EQ(session->answerSubscribe(0x80), program.filter);
    std::vector<std::string> expected = program.linesBeforeTheOutcome;
    expected.push_back("subscribe error: subscription refused by broker\n");
    EXPECT_TRUE(testing::waitUntil([&] { return log.lines() == expected; })) << log.lines().size();
    if (program.opensTheGate) {
      EXPECT_TRUE(testing::waitUntil([&] { return gate.isOpen(); }));
    }
    ASSERT_EQ(session->answerSubscribe(0x00), program.filter);
    expected.push_back("subscribed to " + program.filter + "\n");
    EXPECT_TRUE(testing::waitUntil([&] { return log.lines() == expected; })) << log.lines().size();
  }
}

}  // namespace
}  // namespace quillmar
