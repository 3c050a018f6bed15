// The real quillmar under a played service manager: NOTIFY_SOCKET is a datagram
// socket of the test, WATCHDOG_USEC a short interval. Readiness once start-up is
// complete, heartbeats while the poller moves, none while it hangs in a write to
// a store that never answers, and STOPPING=1 on SIGTERM.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "fmt/format.h"
#include "support/gateway_sim.h"
#include "support/mosquitto.h"
#include "support/notify_socket.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/victoria.h"

namespace quillmar::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A watchdog of 400 ms: quillmar looks at its poller every 100 ms.
constexpr const char* kWatchdogUsec = "400000";

// A TCP port that takes connections (the kernel's backlog does) but never reads
// or answers: an InfluxDB write to it hangs until the writer's time limit.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class SystemdNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto broker = Mosquitto::start();
    ASSERT_TRUE(broker.ok()) << broker.error().message();
    broker_ = std::move(broker).value();
    auto gateway = startGatewaySim(*broker_, {"--meter", "1"});
    ASSERT_TRUE(gateway.ok()) << gateway.error().message();
    gateway_ = std::move(gateway).value();
  }

  void startQuillmar(uint16_t brokerPort, uint16_t storePort) {
    std::string config = dir_.write(
        "config.json", fmt::format(R"({{
          "broker": "127.0.0.1", "port": {}, "client_id": "quillmar-notify", "topic_prefix": "gw",
          "sample_rate": 1, "ca_cert": "{}", "client_cert": "{}", "client_key": "{}",
          "influxdb_host": "127.0.0.1", "influxdb_port": {}, "influxdb_token": "t",
          "influxdb_org": "home", "influxdb_bucket": "meters",
          "devices": [{{ "slave_address": 1, "name": "house", "segment": "bus1", "registers": [
            {{ "name": "L1 Voltage", "type": "input", "address": 0, "count": 2, "unit": "V" }} ] }}]}})",
                                   brokerPort, broker_->caFile(), broker_->clientCertFile(),
                                   broker_->clientKeyFile(), storePort));
    auto service = Process::start(
        {.argv = {binaryPath("quillmar"), "-c", config},
         .env = {{"NOTIFY_SOCKET", manager_.path()}, {"WATCHDOG_USEC", kWatchdogUsec}},
         .unsetEnv = {"all_proxy", "ALL_PROXY", "HTTP_PROXY", "http_proxy", "WATCHDOG_PID"}});
    ASSERT_TRUE(service.ok()) << service.error().message();
    quillmar_ = std::move(service).value();
  }

  TempDir dir_;
  FakeNotifySocket manager_;
  std::unique_ptr<Mosquitto> broker_;
  std::unique_ptr<Process> gateway_;
  std::unique_ptr<Process> quillmar_;
};

TEST_F(SystemdNotifyTest, ReadyOnceStartedThenHeartbeatsAndStoppingOnSigterm) {
  auto store = VictoriaMetrics::start();
  ASSERT_TRUE(store.ok()) << store.error().message();
  startQuillmar(broker_->port(), (*store)->port());

  ASSERT_TRUE(manager_.waitForCount("READY=1", 1)) << quillmar_->readStderr();
  EXPECT_TRUE(manager_.waitForCount("WATCHDOG=1", 10)) << quillmar_->readStderr();
  EXPECT_TRUE(quillmar_->waitForOutput("L1 Voltage"));

  quillmar_->signal(SIGTERM);
  auto status = quillmar_->waitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{.exited = true, .code = 0}));
  ASSERT_TRUE(manager_.drain());
  EXPECT_EQ(manager_.count("READY=1"), 1u);
  EXPECT_EQ(manager_.messages().back().text, "STOPPING=1");
}

TEST_F(SystemdNotifyTest, NoHeartbeatWhileThePollerHangsInAWriteAndAgainAfterIt) {
  SilentListener store;
  startQuillmar(broker_->port(), store.port());
  ASSERT_TRUE(manager_.waitForCount("READY=1", 1)) << quillmar_->readStderr();

  // The answer comes, then the write hangs until the writer gives up.
  ASSERT_TRUE(quillmar_->waitForOutput("influx write house: ", 120s)) << quillmar_->readStderr();
  size_t beatsAfterWrite = manager_.count("WATCHDOG=1");
  EXPECT_TRUE(manager_.waitForCount("WATCHDOG=1", beatsAfterWrite + 1)) << "the poller moves again";

  // The longest silence between heartbeats lies in the hanging write: many times
  // the 100 ms period.
  Clock::duration longestGap{};
  std::optional<Clock::time_point> previous;
  for (const auto& m : manager_.messages()) {
    if (m.text != "WATCHDOG=1") continue;
    if (previous) longestGap = std::max(longestGap, m.received - *previous);
    previous = m.received;
  }
  EXPECT_GT(longestGap, 3s) << quillmar_->readStderr();
}

TEST_F(SystemdNotifyTest, NoReadinessWhenStartUpFails) {
  RefusingPort nobody;
  startQuillmar(nobody.port(), nobody.port());
  auto status = quillmar_->waitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{.exited = true, .code = 1}));
  EXPECT_TRUE(quillmar_->waitForOutput("connect: "));
  ASSERT_TRUE(manager_.drain());
  EXPECT_EQ(manager_.count("READY=1"), 0u);
}

}  // namespace
}  // namespace quillmar::testing
