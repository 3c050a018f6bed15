// The notification messages as a service manager receives them on NOTIFY_SOCKET,
// and the watchdog interval as it reads WATCHDOG_USEC and WATCHDOG_PID.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process/systemd_notify.h"
#include "support/notify_socket.h"
#include "support/scoped_env.h"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using testing::FakeNotifySocket;
using testing::ScopedEnv;

TEST(SystemdNotify, SendsEachStateAsOneDatagram) {
  FakeNotifySocket manager;
  ScopedEnv notifySocket("NOTIFY_SOCKET", manager.path());
  EXPECT_TRUE(systemd::notifyReady().ok());
  EXPECT_TRUE(systemd::notifyWatchdog().ok());
  EXPECT_TRUE(systemd::notifyStopping().ok());
  ASSERT_TRUE(testing::waitUntil([&] { return manager.messages().size() == 3; }));
  std::vector<std::string> texts;
  for (const auto& m : manager.messages()) texts.push_back(m.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"READY=1", "WATCHDOG=1", "STOPPING=1"}));
}

// systemd names its socket in the abstract namespace when it starts with '@'.
TEST(SystemdNotify, SendsToAnAbstractSocket) {
  const std::string name = "@quillmar-notify-test-" + std::to_string(::getpid());
  int manager = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(manager, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  name.copy(address.sun_path, name.size());
  address.sun_path[0] = '\0';
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  ASSERT_EQ(::bind(manager, reinterpret_cast<sockaddr*>(&address), length), 0);
  timeval bound{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(manager, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

  ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  EXPECT_TRUE(systemd::notifyReady().ok());
  ::unsetenv("NOTIFY_SOCKET");
  char received[64] = {};
  ssize_t size = ::recv(manager, received, sizeof received, 0);
  ::close(manager);
  EXPECT_EQ(std::string(received, size > 0 ? size : 0), "READY=1");
}

// A manager that does not read (PID 1 busy for a long while): the status, sent
// from the network executor, is dropped instead of holding it up.
TEST(SystemdNotify, AStatusForAManagerWhoseQueueIsFullIsDroppedAtOnce) {
  testing::TempDir dir;
  const std::string path = dir.file("notify");
  int manager = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(manager, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(manager, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int filler = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(filler, 0);
  while (::sendto(filler, "X", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address),
                  sizeof address) == 1) {
  }
  ASSERT_EQ(errno, EAGAIN) << "the manager's queue is full";

  ScopedEnv notifySocket("NOTIFY_SOCKET", path);
  auto outcome = std::make_shared<std::promise<Status>>();
  std::future<Status> sent = outcome->get_future();
  // Detached: a send that blocks must not hold up the test's end.
  std::thread([outcome] { outcome->set_value(systemd::notifyStatus("1 value read")); }).detach();
  ASSERT_EQ(sent.wait_for(testing::kDefaultWait), std::future_status::ready) << "blocked";
  EXPECT_FALSE(sent.get().ok());
  ::close(filler);
  ::close(manager);
}

TEST(SystemdNotify, DoesNothingOutsideSystemdAndReportsAnUnreachableManager) {
  ScopedEnv notifySocket("NOTIFY_SOCKET", std::nullopt);
  EXPECT_TRUE(systemd::notifyReady().ok());

  notifySocket.set("/nonexistent/notify");
  Status sent = systemd::notifyReady();
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), "notifying READY=1: No such file or directory");

  notifySocket.set("vsock:2:1234");  // not an AF_UNIX socket: refused, not guessed
  EXPECT_FALSE(systemd::notifyReady().ok());
}

TEST(SystemdNotify, WatchdogIntervalForThisProcessOnly) {
  const std::string self = std::to_string(::getpid());
  ScopedEnv usec("WATCHDOG_USEC", std::nullopt);
  ScopedEnv pid("WATCHDOG_PID", std::nullopt);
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
    usec.set(c.usec);
    pid.set(c.pid);
    EXPECT_EQ(systemd::watchdogInterval(), c.interval)
        << c.usec.value_or("unset") << " pid " << c.pid.value_or("unset");
  }
}

}  // namespace
}  // namespace quillmar
