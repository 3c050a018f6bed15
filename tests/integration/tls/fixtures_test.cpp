// The shared fixtures behave as the other tests rely on: a child is stopped by
// its PID and reaped, and the broker comes back on the same port after a restart.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/mosquitto.h"
#include "support/process.h"

namespace quillmar::testing {
namespace {

TEST(ProcessFixture, StopsAChildThatIgnoresSigtermAndReapsIt) {
  ProcessOptions options;
  // "ready" is printed after the trap is set, so waiting for it ensures that SIGTERM is already
  // ignored when stop is called. The endless loop keeps the shell itself alive as the process
  // under test.
  options.argv = {"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"};
  auto started = Process::start(options);
  ASSERT_TRUE(started.ok()) << started.error().message();
  Process& child = **started;
  ASSERT_TRUE(child.waitForOutput("^ready$"));
  // The child outlasts the 200 ms of grace, so only SIGKILL can end it, and the status must name
  // that signal.
  ExitStatus status = child.stop(std::chrono::milliseconds{200});
  EXPECT_EQ(status.signal, SIGKILL);
  EXPECT_FALSE(child.running());
  // Signal 0 delivers nothing and only asks whether the PID exists. An unreaped zombie would still
  // be found, so a failing call shows that the child was waited for.
  EXPECT_NE(::kill(child.pid(), 0), 0) << "the child is still there";
}

TEST(ProcessFixture, PassesEnvironmentAndReportsFailingCommands) {
  ::setenv("QUILLMAR_FIXTURE_GONE", "x", 1);
  ProcessOptions options;
  // The form `${NAME-unset}` gives "unset" only if the variable is absent. One that was merely
  // emptied would print nothing after the colon.
  options.argv = {"sh", "-c", "echo \"$QUILLMAR_FIXTURE_SET:${QUILLMAR_FIXTURE_GONE-unset}\""};
  options.env = {{"QUILLMAR_FIXTURE_SET", "yes"}};
  options.unsetEnv = {"QUILLMAR_FIXTURE_GONE"};
  auto started = Process::start(options);
  ASSERT_TRUE(started.ok());
  auto status = (*started)->waitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{true, 0, 0}));
  EXPECT_EQ((*started)->readStdout(), "yes:unset\n");

  auto failed = runCommand({"sh", "-c", "echo broken >&2; exit 3"});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("exit status 3"), std::string::npos);
  EXPECT_NE(failed.error().message().find("broken"), std::string::npos);
}

TEST(MosquittoFixture, ComesBackOnTheSamePortAfterRestart) {
  MosquittoOptions options;
  options.plainListener = true;
  auto started = Mosquitto::start(options);
  ASSERT_TRUE(started.ok()) << started.error().message();
  Mosquitto& broker = **started;
  // Port and PID are noted before the stop, to compare with the state afterwards.
  uint16_t port = broker.port();
  pid_t firstPid = broker.process()->pid();
  ASSERT_TRUE(waitForTcpListen(broker.host(), broker.plainPort()));

  broker.stop();
  EXPECT_FALSE(broker.running());
  EXPECT_NE(::kill(firstPid, 0), 0);
  auto restarted = broker.restart();
  ASSERT_TRUE(restarted.ok()) << restarted.error().message();
  EXPECT_EQ(broker.port(), port);
  EXPECT_TRUE(waitForTcpListen(broker.host(), broker.plainPort()));
}

}  // namespace
}  // namespace quillmar::testing
