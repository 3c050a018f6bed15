#include "core/systemd_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace quillmar::systemd {
namespace {

Status notify(const char* state) {
  // The environment stays set (unset_environment 0): the heartbeat sends again later.
  int sent = sd_notify(0, state);
  if (sent < 0) return Error(std::string("sd_notify ") + state + ": " + std::strerror(-sent));
  return {};
}

}  // namespace

Status notifyReady() { return notify("READY=1"); }
Status notifyStopping() { return notify("STOPPING=1"); }
Status notifyWatchdog() { return notify("WATCHDOG=1"); }

Status notifyStatus(std::string_view text) {
  // The protocol is one assignment per line: a line break would end the status.
  std::string state = "STATUS=";
  for (char c : text) state += c == '\n' ? ' ' : c;
  return notify(state.c_str());
}

std::optional<std::chrono::microseconds> watchdogInterval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

}  // namespace quillmar::systemd
