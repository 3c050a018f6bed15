#pragma once

#include "core/errors.h"

namespace quillmar {

// From this call on, SIGINT and SIGTERM no longer end the process by
// themselves: each is put in a queue that waitForShutdownSignal reads. A
// handler rather than a blocked mask, so it holds for every thread, also for
// those that already run. Before the call the two signals take their default
// action.
Status catchShutdownSignals();

// Blocks until a SIGINT or SIGTERM has been caught (at once when one came since
// catchShutdownSignals) and returns its number. Signals after the first change
// nothing: they stay in the queue, or are dropped when it is full.
int waitForShutdownSignal();

}  // namespace quillmar
