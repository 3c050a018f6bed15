#pragma once

// The bus over a real Modbus RTU line: quillmar-gateway on one end of a socat
// pty pair, meter-sim with simulated SDM630 meters on the other, besides the
// broker and the store of SystemTest.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/paths.h"
#include "support/process.h"
#include "support/pty_pair.h"
#include "system_fixture.h"

namespace quillmar::testing {

class SerialLineTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    if (HasFatalFailure()) return;
    auto pair = PtyPair::start(dir_.path());
    ASSERT_TRUE(pair.ok()) << pair.error().message();
    pair_ = std::move(pair).value();
  }

  // meter-sim with `meters` (SLAVE[:MODE]...) on one end, the gateway on the other.
  void startLine(const std::vector<std::string>& meters) {
    std::vector<std::string> argv{binaryPath("meter-sim"), pair_->meterEnd()};
    argv.insert(argv.end(), meters.begin(), meters.end());
    auto simulated = Process::start({.argv = argv});
    ASSERT_TRUE(simulated.ok()) << simulated.error().message();
    meters_ = std::move(simulated).value();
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

}  // namespace quillmar::testing
