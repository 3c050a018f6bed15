#pragma once

#include "core/errors.h"

namespace quillmar {

// From this call on, SIGINT, SIGTERM and SIGHUP no longer end the process by
// themselves: each is put in a queue that waitForShutdownSignal reads. A
// hang-up (the terminal closed, or `kill -HUP` meant as a reload) stops the
// program in order too: nothing is reloaded, and ending by the default action
// would lose what a stop in order saves or reports. A handler rather than a
// blocked mask, so it holds for every thread, also for those that already run.
// Before the call the three signals take their default action.
Status catchShutdownSignals();

// Blocks until a SIGINT, SIGTERM or SIGHUP has been caught (at once when one came since
// catchShutdownSignals) and returns its number. Signals after the first change
// nothing: they stay in the queue, or are dropped when it is full.
int waitForShutdownSignal();

}  // namespace quillmar
