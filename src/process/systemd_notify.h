#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "core/errors.h"

namespace quillmar::systemd {

// The service manager's notification protocol, spoken directly: each state is
// one datagram to the socket named by NOTIFY_SOCKET (a path, or an abstract
// socket when it starts with '@'). Outside systemd (no NOTIFY_SOCKET) every
// call does nothing and succeeds.

// Start-up is complete: the broker is connected and the poller runs.
Status notifyReady();
// An orderly shutdown has begun.
Status notifyStopping();
// The service is alive; the unit's watchdog restarts it when these stop coming.
Status notifyWatchdog();
// One line for `systemctl status` (STATUS=); line breaks become blanks. Dropped
// (an error) when the manager's queue is full, where the others wait for room.
Status notifyStatus(std::string_view text);

// The watchdog interval the unit asked for (WATCHDOG_USEC, for this process
// only when WATCHDOG_PID is set); nullopt when there is none.
std::optional<std::chrono::microseconds> watchdogInterval();

}  // namespace quillmar::systemd
