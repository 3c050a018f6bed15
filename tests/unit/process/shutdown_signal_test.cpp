// SIGINT, SIGTERM and SIGHUP, once caught, are queued for the waiter instead of ending
// the process (each test runs in a process of its own).
#include "process/shutdown_signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace quillmar {
namespace {

TEST(ShutdownSignal, EachStopSignalIsQueuedForTheWaiterInsteadOfEndingTheProcess) {
  ASSERT_TRUE(catchShutdownSignals().ok());
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    ASSERT_EQ(::kill(::getpid(), signal), 0);
    EXPECT_EQ(waitForShutdownSignal(), signal);
  }
}

}  // namespace
}  // namespace quillmar
