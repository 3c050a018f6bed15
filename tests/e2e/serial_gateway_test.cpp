// The whole system over a real Modbus RTU line: mosquitto (TLS, client
// certificates), quillmar-gateway on one end of a socat pty pair, meter-sim with
// simulated SDM630 meters on the other, victoria-metrics, and quillmar.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "support/mosquitto.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/pty_pair.h"
#include "support/victoria.h"
#include "system_fixture.h"

namespace quillmar::testing {
namespace {

class SerialGatewayTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    if (HasFatalFailure()) return;
    auto pair = PtyPair::start(dir_.path());
    ASSERT_TRUE(pair.ok()) << pair.error().message();
    pair_ = std::move(pair).value();

    auto meters = Process::start(
        {.argv = {binaryPath("meter-sim"), pair_->meterEnd(), "1", "2", "3:silent"}});
    ASSERT_TRUE(meters.ok()) << meters.error().message();
    meters_ = std::move(meters).value();
    ASSERT_TRUE(meters_->waitForOutput("meters at slave")) << meters_->readStderr();

    std::string gatewayConfig = fmt::format(
        R"({{"broker": "127.0.0.1", "port": {}, "client_id": "bus-gateway", "topic_prefix": "gw",
            "ca_cert": "{}", "client_cert": "{}", "client_key": "{}",
            "lines": [{{"segment": "bus1", "device": "{}"}}]}})",
        broker_->port(), broker_->caFile(), broker_->clientCertFile(), broker_->clientKeyFile(),
        pair_->gatewayEnd());
    auto gateway = Process::start(
        {.argv = {binaryPath("quillmar-gateway"), "-c", dir_.write("gateway.json", gatewayConfig)},
         .unsetEnv = {"all_proxy", "ALL_PROXY"}});
    ASSERT_TRUE(gateway.ok()) << gateway.error().message();
    gateway_ = std::move(gateway).value();
    ASSERT_TRUE(gateway_->waitForOutput("subscribed to gw/bus1/\\+")) << gateway_->readStderr();
  }

  std::unique_ptr<PtyPair> pair_;
  std::unique_ptr<Process> meters_;
  std::unique_ptr<Process> gateway_;
};

TEST_F(SerialGatewayTest, ReadingsTravelOverTheSerialLineToStandardOutputAndTheStore) {
  startQuillmar("bus1");
  expectReadingsAndPoints(*gateway_);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(gateway_->waitForOutput("no answer from slave 0x03 on bus1 within 500 ms"));
  std::optional<double> energy = lastStoredValue("house_Total Import Active Energy");
  ASSERT_TRUE(energy.has_value());
  EXPECT_GT(*energy, 1000.0) << "the meter's counters start where a meter in use would be";

  std::string quillmarLog = quillmar_->readStderr();
  EXPECT_EQ(quillmarLog.find("CRC mismatch"), std::string::npos) << quillmarLog;
  EXPECT_EQ(quillmarLog.find("unrecognised frame"), std::string::npos) << quillmarLog;
}

}  // namespace
}  // namespace quillmar::testing
