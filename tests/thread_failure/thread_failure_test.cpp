// A thread that cannot be created while the client connects or reconnects:
// each attempt's lookup and each connection's on-connect callback run on
// threads of their own. The attempt fails like any other, and the client goes
// on with its back-off; nothing is left half made.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>

#include "failing_threads.h"
#include "mqtt/client.h"
#include "mqtt/client_error.h"
#include "support/fake_broker.h"
#include "support/process.h"

namespace quillmar::mqtt {
namespace {

using namespace std::chrono_literals;
using quillmar::testing::failNextThreadCreations;
using quillmar::testing::threadCreationsLeftToFail;
using quillmar::testing::waitUntil;
using testing::FakeBroker;
using testing::FakeSession;

struct ThreadFailureCase {
  const char* name;
  // By name the attempt looks the broker up on a thread, which fails; by
  // address there is no lookup, and the on-connect callback's thread fails.
  bool byName;
  bool duringReconnection;  // else during the first connect
};

void PrintTo(const ThreadFailureCase& c, std::ostream* out) { *out << c.name; }

class ThreadFailureTest : public ::testing::TestWithParam<ThreadFailureCase> {
 protected:
  ThreadFailureTest() { failNextThreadCreations(0); }
  ~ThreadFailureTest() override { failNextThreadCreations(0); }

  Settings settings() {
    Settings s = testing::fakeBrokerSettings(
        GetParam().byName ? "tcp://localhost:" + std::to_string(broker.port()) : broker.url());
    s.onConnect = [this](Client&) { ++connects; };
    return s;
  }

  // The client's next connection, answered with a CONNACK.
  std::unique_ptr<FakeSession> acceptConnect() {
    auto session = broker.accept(20s);
    if (!session) {
      ADD_FAILURE() << "no connection reached the broker";
      return nullptr;
    }
    if (!session->answerConnect()) {
      ADD_FAILURE() << "no CONNECT on the new connection";
      return nullptr;
    }
    return session;
  }

  FakeBroker broker;
  std::atomic<int> connects{0};
};

TEST_P(ThreadFailureTest, TheAttemptFailsAndALaterConnectionIsMade) {
  const ThreadFailureCase& c = GetParam();
  Client client(settings());  // its executor's thread is made here, not failed
  std::unique_ptr<FakeSession> first;
  TokenPtr token;
  if (c.duringReconnection) {
    token = client.connect();
    first = acceptConnect();
    ASSERT_TRUE(first);
    ASSERT_TRUE(token->waitFor(20s));
    ASSERT_FALSE(token->error()) << token->error()->message();
    ASSERT_TRUE(waitUntil([&] { return connects == 1; }));
    failNextThreadCreations(1);
    first->close();
  } else {
    failNextThreadCreations(1);
    token = client.connect();
  }
  // By address the attempt itself succeeds; what fails is what follows it.
  std::unique_ptr<FakeSession> failed = c.byName ? nullptr : acceptConnect();
  ASSERT_TRUE(waitUntil([] { return threadCreationsLeftToFail() == 0; }));
  if (failed) {
    EXPECT_TRUE(failed->waitForClose()) << "the connection was not given up";
  }

  if (!c.duringReconnection) {
    ASSERT_TRUE(token->waitFor(20s)) << "the connect token never completed";
    ASSERT_TRUE(token->error());
    if (c.byName) {
      EXPECT_TRUE(token->error()->is(ClientError::network)) << token->error()->message();
    }
    EXPECT_FALSE(client.isConnected());
    token = client.connect();
  }
  int connectsBefore = connects;
  auto later = acceptConnect();
  ASSERT_TRUE(later);
  ASSERT_TRUE(waitUntil([&] { return connects == connectsBefore + 1; }));
  EXPECT_TRUE(client.isConnected());
  if (!c.duringReconnection) {
    EXPECT_FALSE(token->error()) << token->error()->message();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadFailureTest,
    ::testing::Values(ThreadFailureCase{"LookupOfTheFirstConnect", true, false},
                      ThreadFailureCase{"LookupOfAReconnection", true, true},
                      ThreadFailureCase{"OnConnectOfTheFirstConnect", false, false},
                      ThreadFailureCase{"OnConnectOfAReconnection", false, true}),
    [](const ::testing::TestParamInfo<ThreadFailureCase>& info) { return info.param.name; });

// The connection-lost callback's thread cannot be made either: the loss is
// taken down and a reconnection started first, then the exception goes on out
// of the client's coroutine (the reader, or the reconnection whose on-connect
// thread failed) and ends the process, which the service manager restarts.
// Dropped, it would leave the state of that coroutine half changed.
void loseTheConnectionWithoutThreads(bool inTheReconnection) {
  FakeBroker broker;
  Settings s = testing::fakeBrokerSettings(broker.url());
  std::atomic<int> losses{0};
  s.onConnect = [](Client&) {};
  s.onConnectionLost = [&](Client&, const Error&) { ++losses; };
  Client client(s);
  auto token = client.connect();
  auto first = broker.accept(20s);
  if (!first || !first->answerConnect() || !token->waitFor(20s)) return;
  if (!inTheReconnection) failNextThreadCreations(1);
  first->close();
  if (inTheReconnection) {
    if (!waitUntil([&] { return losses == 1; })) return;
    failNextThreadCreations(2);
    auto again = broker.accept(20s);
    if (!again || !again->answerConnect()) return;
  }
  // Still alive: the client carries on.
  (void)broker.accept(20s);
}

// It ends with a fatal line and status 1, the log lines before it written,
// not with an abort.
TEST(ThreadFailureDeathTest, AnExceptionOutOfTheClientsCoroutinesEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool inTheReconnection : {false, true}) {
    SCOPED_TRACE(inTheReconnection ? "the reconnection" : "the reader");
    EXPECT_EXIT(loseTheConnectionWithoutThreads(inTheReconnection), ::testing::ExitedWithCode(1),
                "network thread: Resource temporarily unavailable");
  }
}

}  // namespace
}  // namespace quillmar::mqtt
