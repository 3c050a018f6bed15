// A broker connection that is lost and keeps failing to come back, through the
// real binary: the broker's port taken by something that is not TLS, then
// nothing, then the real broker again.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/plain_listener.h"
#include "system_fixture.h"

namespace quillmar::testing {
namespace {

using namespace std::chrono_literals;

// The reasons of the "reconnecting: " lines in `log`, in order.
std::vector<std::string> reconnectingReasons(const std::string& log) {
  static const std::regex line("\\d{2}:\\d{2}:\\d{2} [^ ]+: reconnecting: ([^\n]*)\n");
  std::vector<std::string> reasons;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    reasons.push_back((*it)[1]);
  }
  return reasons;
}

class ReconnectionTest : public SystemTest {};

TEST_F(ReconnectionTest, EachReasonIsToldOnceAndTheReturnSaysHowLongTheConnectionWasAway) {
  startQuillmar("bus2");
  ASSERT_TRUE(quillmar_->waitForOutput("subscribed to gw/#")) << quillmar_->readStderr();
  const auto before = quillmar_->outputSizes();

  broker_->stop();
  auto web = PlainListener::start(broker_->port());
  ASSERT_TRUE(web.ok()) << web.error().message();
  ASSERT_TRUE(quillmar_->waitForOutput("connection lost: ", kDefaultWait, before));
  // The attempts come after waits of 1, 2 and 4 s: three of them meet the listener.
  ASSERT_TRUE(waitUntil([&] { return (*web)->accepted() >= 3; }, 60s)) << quillmar_->readStderr();
  (*web)->stop();
  ASSERT_TRUE(broker_->restart().ok());

  ASSERT_TRUE(quillmar_->waitForOutput("connection back after [0-9hm.]+s\n", 60s, before))
      << quillmar_->readStderr();
  EXPECT_TRUE(quillmar_->waitForOutput("subscribed to gw/#", kDefaultWait, before));

  const std::string log = quillmar_->readStderr().substr(before.second);
  // The reasons follow the loss they are about, though the two are told by
  // different threads and the first attempt is made at once.
  EXPECT_LT(log.find("connection lost: "), log.find("reconnecting: ")) << log;
  const std::vector<std::string> reasons = reconnectingReasons(log);
  size_t notTLS = 0;
  for (size_t i = 0; i < reasons.size(); ++i) {
    if (reasons[i].starts_with("tls: the broker's port does not answer in TLS (")) ++notTLS;
    if (i > 0) {
      EXPECT_NE(reasons[i], reasons[i - 1]) << "a reason told twice in a row";
    }
  }
  EXPECT_EQ(notTLS, 1u) << log;
  EXPECT_TRUE(quillmar_->running());
}

}  // namespace
}  // namespace quillmar::testing
