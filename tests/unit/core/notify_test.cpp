// The notification messages as a service manager receives them on NOTIFY_SOCKET,
// and the watchdog interval as it reads WATCHDOG_USEC and WATCHDOG_PID.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/systemd_notify.h"
#include "support/notify_socket.h"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using testing::FakeNotifySocket;

TEST(SystemdNotify, SendsEachStateAsOneDatagram) {
  FakeNotifySocket manager;
  ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
  EXPECT_TRUE(systemd::notifyReady().ok());
  EXPECT_TRUE(systemd::notifyWatchdog().ok());
  EXPECT_TRUE(systemd::notifyStopping().ok());
  ASSERT_TRUE(testing::waitUntil([&] { return manager.messages().size() == 3; }));
  std::vector<std::string> texts;
  for (const auto& m : manager.messages()) texts.push_back(m.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"READY=1", "WATCHDOG=1", "STOPPING=1"}));
  ::unsetenv("NOTIFY_SOCKET");
}

TEST(SystemdNotify, DoesNothingOutsideSystemdAndReportsAnUnreachableManager) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(systemd::notifyReady().ok());

  ::setenv("NOTIFY_SOCKET", "/nonexistent/notify", 1);
  Status sent = systemd::notifyReady();
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), "sd_notify READY=1: No such file or directory");
  ::unsetenv("NOTIFY_SOCKET");
}

TEST(SystemdNotify, WatchdogIntervalForThisProcessOnly) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::optional<std::string> usec;
    std::optional<std::string> pid;
    std::optional<std::chrono::microseconds> interval;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt, std::nullopt},
           {"400000", std::nullopt, 400ms},
           {"400000", self, 400ms},
           {"400000", "1", std::nullopt},  // another process's watchdog
           {"0", std::nullopt, std::nullopt},
           {"soon", std::nullopt, std::nullopt},
       }) {
    auto set = [](const char* name, const std::optional<std::string>& value) {
      value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    };
    set("WATCHDOG_USEC", c.usec);
    set("WATCHDOG_PID", c.pid);
    EXPECT_EQ(systemd::watchdogInterval(), c.interval)
        << c.usec.value_or("unset") << " pid " << c.pid.value_or("unset");
  }
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
}

}  // namespace
}  // namespace quillmar
