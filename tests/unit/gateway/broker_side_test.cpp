// The gateway's hand-over of an answer to the broker connection: the line
// does not wait for the publication, and a failed one is still logged.
#include "gateway/broker_side.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "support/process.h"

namespace quillmar::busgw {
namespace {

TEST(BrokerSide, AFailedPublicationOfAnAnswerIsLogged) {
  std::mutex mu;
  std::vector<std::string> lines;
  logger.captureForTesting([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line.substr(line.find(": ", 9) + 2));
  });
  mqtt::Settings settings;
  settings.brokerURL = "ssl://127.0.0.1:1";
  mqtt::Client neverConnected(std::move(settings));

  publishAnswer(neverConnected, "gw/bus1/rx/0x01", Frame{0x01, 0x04, 0x00}, std::nullopt);

  EXPECT_TRUE(testing::waitUntil([&] {
    std::lock_guard lock(mu);
    return lines == std::vector<std::string>{"publish gw/bus1/rx/0x01: not Connected\n"};
  }));
  logger.captureForTesting({});
}

}  // namespace
}  // namespace quillmar::busgw
