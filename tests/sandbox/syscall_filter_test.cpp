// The packaged unit kills the service on any system call outside
// SystemCallFilter=@system-service minus @privileged and @resources. This traces
// a real run with the packaged write buffer and its file (start-up, readings stored, a silent
// meter, the broker lost and back, the watchdog heartbeat, SIGTERM) with strace and checks every
// call against those groups as this machine's systemd defines them.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "fmt/format.h"
#include "support/mosquitto.h"
#include "support/notify_socket.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/victoria.h"

namespace quillmar::testing {
namespace {

using namespace std::chrono_literals;
using Groups = std::map<std::string, std::vector<std::string>>;

// `systemd-analyze syscall-filter`: a line "@group" opens a group, indented lines
// name a system call or an included group, "#" lines are comments.
Groups parseSyscallGroups(const std::string& listing) {
  // For example, the line "@a" followed by an indented "read" and an indented "@b" yields the
  // entry "@a" with the members "read" and "@b". Included groups stay as names here and are
  // resolved by expand.
  Groups groups;
  std::string current;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.starts_with("#")) continue;
    if (line.starts_with("@")) {
      current = line;
      // The lookup alone creates the entry, so a group without members is still known and expand
      // does not report it as missing.
      groups[current];
      continue;
    }
    std::string entry = line.substr(line.find_first_not_of(' '));
    // Indented comments, such as a group's description, are dropped, as is anything before the
    // first group.
    if (!current.empty() && !entry.starts_with("#")) groups[current].push_back(entry);
  }
  return groups;
}

// Adds the system calls of a group to `out`, following included groups to any depth. The set
// absorbs calls reached by several routes. An unknown group fails the test but ends only this
// level of the recursion. Groups must not include each other in a circle, because visited names
// are not tracked.
void expand(const Groups& groups, const std::string& name, std::set<std::string>& out) {
  auto found = groups.find(name);
  ASSERT_NE(found, groups.end()) << name;
  for (const std::string& entry : found->second) {
    if (entry.starts_with("@")) {
      expand(groups, entry, out);
    } else {
      out.insert(entry);
    }
  }
}

std::set<std::string> allowedByTheUnit() {
  auto listing = runCommand({"systemd-analyze", "syscall-filter", "--no-pager"});
  EXPECT_TRUE(listing.ok()) << listing.error().message();
  if (!listing.ok()) return {};
  Groups groups = parseSyscallGroups(*listing);
  std::set<std::string> allowed, denied;
  expand(groups, "@system-service", allowed);
  expand(groups, "@privileged", denied);
  expand(groups, "@resources", denied);
  // Denied names are removed only after all three groups are expanded, so a call that is in both
  // the allowed and a denied group ends up denied, whichever group lists it first.
  for (const std::string& name : denied) allowed.erase(name);
  return allowed;
}

// The names of the system calls in an `strace -f` log ("123 openat(...",
// "123 <... futex resumed>...", signals and exits are not calls).
std::map<std::string, std::string> tracedCalls(const std::string& tracePath) {
  std::map<std::string, std::string> calls;  // name -> first line that made it
  std::ifstream trace(tracePath);
  // The name must follow the PID directly or after "<... ", and end at a parenthesis or a space.
  // "123 openat(" gives openat and "123 <... futex resumed>" gives futex, while lines with "---"
  // or "+++" after the PID do not match.
  static const std::regex call(R"(^\d+\s+(?:<\.\.\. )?([a-z_][a-z0-9_]*)[( ])");
  for (std::string line; std::getline(trace, line);) {
    std::smatch m;
    // emplace leaves an existing entry alone, so each name keeps the first line that used it, to
    // be quoted if the check fails.
    if (std::regex_search(line, m, call)) calls.emplace(m[1], line);
  }
  return calls;
}

TEST(SyscallFilter, TheServiceStaysInsideTheUnitsFilter) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer runtimes make system calls of their own";
#endif
  auto broker = Mosquitto::start();
  ASSERT_TRUE(broker.ok()) << broker.error().message();
  auto store = VictoriaMetrics::start();
  ASSERT_TRUE(store.ok()) << store.error().message();
  auto gateway =
      Process::start({.argv = {binaryPath("gateway-sim"), "--broker", "127.0.0.1", "--port",
                               std::to_string((*broker)->port()), "--ca", (*broker)->caFile(),
                               "--cert", (*broker)->clientCertFile(), "--key",
                               (*broker)->clientKeyFile(), "--prefix", "gw", "--meter", "1"},
                      .unsetEnv = {"all_proxy", "ALL_PROXY"}});
  ASSERT_TRUE(gateway.ok()) << gateway.error().message();
  // The simulator has to be subscribed before the service starts, or the first requests could go
  // unheard.
  ASSERT_TRUE((*gateway)->waitForOutput("subscribed to"));

  TempDir dir;
  // The simulator is started with meter 1 only, so slave 9 gets no answer and drives the timeout
  // path. A sample rate of 1 keeps the run short, and the buffer file brings its file operations
  // into the trace.
  std::string config =
      dir.write("config.json",
                fmt::format(R"({{
        "broker": "127.0.0.1", "port": {}, "client_id": "quillmar-strace", "topic_prefix": "gw",
        "sample_rate": 1, "ca_cert": "{}", "client_cert": "{}", "client_key": "{}",
        "influxdb_host": "127.0.0.1", "influxdb_port": {}, "influxdb_token": "t",
        "influxdb_org": "home", "influxdb_bucket": "meters",
        "influxdb_buffer_points": 100000, "influxdb_buffer_file": "{}",
        "devices": [{{ "slave_address": 1, "name": "house", "segment": "bus1", "registers": [
            {{ "name": "L1 Voltage", "type": "input", "address": 0, "count": 2, "unit": "V" }} ] }},
          {{ "slave_address": 9, "name": "silent", "segment": "bus1", "registers": [
            {{ "name": "V", "type": "input", "address": 0, "count": 2, "unit": "V" }} ] }}]}})",
                            (*broker)->port(), (*broker)->caFile(), (*broker)->clientCertFile(),
                            (*broker)->clientKeyFile(), (*store)->port(), dir.file("buffer")));
  FakeNotifySocket manager;
  std::string tracePath = dir.file("trace");
  // The -f option follows threads and child processes as well. The trace goes to a file, so it
  // does not mix with the service's own messages that the test waits for. The watchdog interval is
  // in microseconds: 400000 is 0.4 s, short enough for heartbeats to fall within the run. An
  // inherited WATCHDOG_PID would name some other process, so it is removed.
  auto traced = Process::start(
      {.argv = {"strace", "-f", "-qq", "-o", tracePath, binaryPath("quillmar"), "-c", config},
       .env = {{"NOTIFY_SOCKET", manager.path()}, {"WATCHDOG_USEC", "400000"}},
       .unsetEnv = {"all_proxy", "ALL_PROXY", "HTTP_PROXY", "http_proxy", "WATCHDOG_PID"}});
  ASSERT_TRUE(traced.ok()) << traced.error().message();
  Process& strace = **traced;

  ASSERT_TRUE(manager.waitForCount("READY=1", 1)) << strace.readStderr();
  ASSERT_TRUE(strace.waitForOutput("timeout waiting for response: silent/V"));
  // Stored points may not be visible at once, so each attempt flushes the store before exporting.
  // A failed flush counts as "not yet" and is tried again.
  ASSERT_TRUE(waitUntil([&] {
    auto series = (*store)->forceFlush().ok() ? (*store)->exportAll()
                                              : Result<std::vector<ExportedSeries>>(Error("flush"));
    return series.ok() && !series->empty();
  })) << strace.readStderr();
  (*broker)->stop();
  ASSERT_TRUE(strace.waitForOutput("connection lost: "));
  ASSERT_TRUE((*broker)->restart().ok());
  // The same subscription line was already printed at start-up. Passing the current output sizes
  // makes the wait look only at what comes after them, so the old line cannot satisfy it.
  auto sizes = strace.outputSizes();
  ASSERT_TRUE(strace.waitForOutput("subscribed to gw/#", 60s, sizes)) << strace.readStderr();

  // The traced quillmar is the first process in the log.
  std::ifstream trace(tracePath);
  pid_t service = 0;
  // Each line of the log begins with a PID, so reading one number from the top is enough.
  trace >> service;
  ASSERT_GT(service, 0);
  // The signal goes to the service and not to strace, so the service's own shutdown is traced.
  // strace then exits with the status of the program it ran, which is what is checked below.
  ASSERT_EQ(::kill(service, SIGTERM), 0);
  auto status = strace.waitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{.exited = true, .code = 0})) << strace.readStderr();

  std::set<std::string> allowed = allowedByTheUnit();
  // These lower bounds guard against a listing or a trace that was not parsed properly. With an
  // empty trace the loop below would check nothing and still pass.
  ASSERT_GT(allowed.size(), 100u);
  auto calls = tracedCalls(tracePath);
  EXPECT_GT(calls.size(), 20u);
  for (const auto& [name, line] : calls) {
    EXPECT_TRUE(allowed.contains(name)) << name << " is outside the filter: " << line;
  }
}

}  // namespace
}  // namespace quillmar::testing
