// The whole system on this machine: a real mosquitto with a TLS listener that
// requires client certificates, the simulated gateway with SDM630 meters,
// victoria-metrics as the InfluxDB 2 store, and the real quillmar binary.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "support/mosquitto.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/victoria.h"
#include "system_fixture.h"

namespace quillmar::testing {
namespace {

using namespace std::chrono_literals;

class ServiceTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    if (HasFatalFailure()) return;

    auto gateway = Process::start(
        {.argv = {binaryPath("gateway-sim"), "--broker", "127.0.0.1", "--port",
                  std::to_string(broker_->port()), "--ca", broker_->caFile(), "--cert",
                  broker_->clientCertFile(), "--key", broker_->clientKeyFile(), "--prefix", "gw",
                  "--meter", "1", "--meter", "2", "--silent", "3"},
         .unsetEnv = {"all_proxy", "ALL_PROXY"}});
    ASSERT_TRUE(gateway.ok()) << gateway.error().message();
    gateway_ = std::move(gateway).value();
    ASSERT_TRUE(gateway_->waitForOutput("subscribed to")) << gateway_->readStderr();
  }

  std::unique_ptr<Process> gateway_;
};

TEST_F(ServiceTest, ReadingsReachStandardOutputAndTheStoreAndSigtermEndsInOrder) {
  startQuillmar("bus2");
  ASSERT_TRUE(quillmar_->waitForOutput("subscribed to gw/#")) << quillmar_->readStderr();

  // Configured names and units, and the built-in map for the block's other values.
  for (const auto& [device, name, unit] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"house", "L1 Voltage", "V"},
           {"house", "L2 Voltage", "V"},
           {"house", "L3 Voltage", "V"},
           {"house", "Total Import Active Energy", "kWh"},
           {"pump", "Total Active Power", "kW"}}) {
    EXPECT_TRUE(quillmar_->waitForOutput(readingLine(device, name, unit)))
        << name << "\n"
        << quillmar_->readStdout() << quillmar_->readStderr() << gateway_->readStderr();
  }
  EXPECT_TRUE(quillmar_->waitForOutput("timeout waiting for response: silent/V"));

  std::optional<double> voltage;
  ASSERT_TRUE(waitUntil([&] {
    return (voltage = lastStoredValue("house_L1 Voltage")).has_value();
  })) << quillmar_->readStderr();
  EXPECT_GT(*voltage, 200.0);
  EXPECT_LT(*voltage, 260.0);
  std::optional<double> powerKW;
  ASSERT_TRUE(waitUntil(
      [&] { return (powerKW = lastStoredValue("pump_Total Active Power")).has_value(); }));
  EXPECT_GE(*powerKW, 0.0);
  EXPECT_LT(*powerKW, 50.0) << "scaled to kW by the factor";
  EXPECT_TRUE(lastStoredValue("house_L2 Voltage").has_value());

  auto all = store_->exportAll();
  ASSERT_TRUE(all.ok());
  for (const ExportedSeries& s : *all) EXPECT_FALSE(s.name.starts_with("silent")) << s.name;

  // The poller is almost always waiting for the silent meter when the signal comes.
  quillmar_->signal(SIGTERM);
  auto status = quillmar_->waitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{.exited = true, .code = 0}));
  std::string err = quillmar_->readStderr();
  EXPECT_TRUE(std::regex_search(err, std::regex("disconnected\n$"))) << err;
  EXPECT_EQ(err.find("secret-token"), std::string::npos);
}

TEST_F(ServiceTest, PollingResumesAfterTheBrokerRestarts) {
  startQuillmar("bus2");
  ASSERT_TRUE(quillmar_->waitForOutput(readingLine("pump", "Total Active Power", "kW")));

  broker_->stop();
  EXPECT_TRUE(quillmar_->waitForOutput("connection lost: "));
  auto [outBefore, errBefore] = quillmar_->outputSizes();
  ASSERT_TRUE(broker_->restart().ok());

  ASSERT_TRUE(quillmar_->waitForOutput("subscribed to gw/#", 60s, {outBefore, errBefore}))
      << quillmar_->readStderr();
  auto [outAfter, errAfter] = quillmar_->outputSizes();
  EXPECT_TRUE(quillmar_->waitForOutput(readingLine("pump", "Total Active Power", "kW"), 60s,
                                       {outAfter, errAfter}))
      << quillmar_->readStderr() << gateway_->readStderr();
  EXPECT_TRUE(quillmar_->running());
}

}  // namespace
}  // namespace quillmar::testing
