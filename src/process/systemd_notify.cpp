#include "process/systemd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::systemd {
namespace {

Error notifyError(const char* state, int error) {
  return Error(std::string("notifying ") + state + ": " + std::strerror(error));
}

// A socket descriptor that is closed on every way out.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// The manager's socket address from NOTIFY_SOCKET: "/path" or "@abstract",
// whose leading '@' stands for the NUL that starts an abstract name (and which
// has no terminating NUL of its own). Returns the address length, or 0 when the
// name cannot be an AF_UNIX address.
socklen_t managerAddress(std::string_view name, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const bool abstract = name.front() == '@';
  // A path needs room for its NUL; an abstract name does not.
  if (name.size() + (abstract ? 0 : 1) > sizeof address.sun_path) return 0;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (abstract) address.sun_path[0] = '\0';
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
}

// How a state is sent when the manager's queue is full: waited for, or dropped.
enum class WhenFull { wait, drop };

// The environment stays set: the heartbeat sends again later.
Status notify(const char* state, WhenFull whenFull = WhenFull::wait) {
  const char* socketName = std::getenv("NOTIFY_SOCKET");
  if (socketName == nullptr || *socketName == '\0') return {};
  const std::string_view name(socketName);
  if (name.front() != '/' && name.front() != '@') return notifyError(state, EAFNOSUPPORT);
  sockaddr_un address;
  const socklen_t length = managerAddress(name, address);
  if (length == 0) return notifyError(state, EINVAL);

  Socket manager{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (manager.fd < 0) return notifyError(state, errno);
  const size_t size = std::strlen(state);
  const int flags = MSG_NOSIGNAL | (whenFull == WhenFull::drop ? MSG_DONTWAIT : 0);
  const ssize_t sent =
      ::sendto(manager.fd, state, size, flags, reinterpret_cast<const sockaddr*>(&address), length);
  if (sent < 0) return notifyError(state, errno);
  if (static_cast<size_t>(sent) != size) return notifyError(state, EMSGSIZE);
  return {};
}

// A whole decimal number and nothing else; nullopt otherwise.
std::optional<uint64_t> decimal(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view digits(text);
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

Status notifyReady() { return notify("READY=1"); }
Status notifyStopping() { return notify("STOPPING=1"); }
Status notifyWatchdog() { return notify("WATCHDOG=1"); }

Status notifyStatus(std::string_view text) {
  // The protocol is one assignment per line: a line break would end the status.
  std::string state = "STATUS=";
  for (char c : text) state += c == '\n' ? ' ' : c;
  // Sent from the network executor after every cycle: a manager that does not
  // read must not hold up the poller, and the next cycle's status replaces a
  // dropped one.
  return notify(state.c_str(), WhenFull::drop);
}

std::optional<std::chrono::microseconds> watchdogInterval() {
  const std::optional<uint64_t> usec = decimal(std::getenv("WATCHDOG_USEC"));
  if (!usec || *usec == 0 || *usec > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  // Set by the manager when the watchdog is meant for one process of the unit.
  if (const char* pidText = std::getenv("WATCHDOG_PID")) {
    const std::optional<uint64_t> pid = decimal(pidText);
    if (!pid || *pid != static_cast<uint64_t>(::getpid())) return std::nullopt;
  }
  return std::chrono::microseconds(static_cast<int64_t>(*usec));
}

}  // namespace quillmar::systemd
