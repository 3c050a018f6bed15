#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"

namespace quillmar::testing {

// The bound every wait of the fixtures uses unless told otherwise: generous, so a
// loaded CI machine or a sanitizer build never turns a slow start into a failure.
inline constexpr std::chrono::milliseconds kDefaultWait{30'000};

// Polls `condition` every few milliseconds until it holds (true) or `bound` has
// passed (false). The way tests wait for an event instead of sleeping.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds bound = kDefaultWait);

// A fresh directory made with mkdtemp under $TMPDIR (or /tmp), removed with all
// its content when the object goes. Set QUILLMAR_KEEP_TEMP=1 to keep it for a
// post-mortem.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name; the file need not exist.
  std::string file(std::string_view name) const;
  // Writes `content` to file(name), replacing it, and returns its path.
  std::string write(std::string_view name, std::string_view content) const;

 private:
  std::string path_{};
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released). Another process may still take it before the caller binds it.
uint16_t freeTcpPort();

// A TCP port on 127.0.0.1 where nothing listens for as long as this object
// lives: a socket holds it bound but never listens, so a connection to it is
// refused and no other socket can take it meanwhile (which a port from
// freeTcpPort does not guarantee).
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// True once a TCP connect to host:port succeeds within `bound`.
bool waitForTcpListen(const std::string& host, uint16_t port,
                      std::chrono::milliseconds bound = kDefaultWait);

// How a child process ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(): `code` holds the status
  int code = 0;
  int signal = 0;  // ended by a signal: its number
  bool operator==(const ExitStatus&) const = default;
};

struct ProcessOptions {
  // argv[0] is the program: a path, or a name looked up in PATH.
  std::vector<std::string> argv{};
  // Variables set (or replaced) on top of this process's environment.
  std::vector<std::pair<std::string, std::string>> env{};
  // Variables removed from the inherited environment (such as all_proxy).
  std::vector<std::string> unsetEnv{};
  // Working directory of the child; empty keeps the current one.
  std::string workDir{};
  // Directory for the stdout/stderr files; empty gives the process its own TempDir.
  std::string logDir{};
  // File names of the two output files inside logDir.
  std::string stdoutName = "stdout.log";
  std::string stderrName = "stderr.log";
  // Text fed to the child's standard input, then closed; none means /dev/null.
  std::optional<std::string> stdinText{};
  // A descriptor (a pipe's write end, say) that becomes the child's stdout or
  // stderr instead of its file, which then stays empty; the caller keeps its own.
  int stdoutFd = -1;
  int stderrFd = -1;
};

// A child process started for a test. stdout and stderr go to files, so output is
// never lost to a full pipe and can be read at any time. The child gets its own
// process group and dies with its parent (PR_SET_PDEATHSIG), so a crashed test
// leaves nothing behind; start it from a thread that lives as long as it should.
// The destructor stops it by its PID (SIGTERM, then SIGKILL) and reaps it.
class Process {
 public:
  static Result<std::unique_ptr<Process>> start(ProcessOptions options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& stdoutPath() const { return stdoutPath_; }
  const std::string& stderrPath() const { return stderrPath_; }
  std::string readStdout() const;
  std::string readStderr() const;

  // True until the child has ended (reaps it when it has).
  bool running();
  // Sends a signal to the child's PID (SIGCONT to thaw a frozen peer, say).
  void signal(int signalNumber);
  // Stops the child with SIGSTOP and waits until every one of its threads has
  // stopped: only then does a frozen peer answer nothing. False if the child
  // has ended or is still running after `bound`.
  bool freeze(std::chrono::milliseconds bound = kDefaultWait);

  // Waits until ECMAScript `pattern` (multiline: ^ and $ match at line ends)
  // matches somewhere in stdout or stderr; starts
  // the search at byte `fromOffset` of each file (see outputSizes()).
  bool waitForOutput(const std::string& pattern, std::chrono::milliseconds bound = kDefaultWait,
                     std::pair<size_t, size_t> fromOffset = {0, 0});
  // Current sizes of stdout and stderr, for waiting on output that comes later.
  std::pair<size_t, size_t> outputSizes() const;

  // Waits for the child to end by itself; nullopt if it is still running after `bound`.
  std::optional<ExitStatus> waitForExit(std::chrono::milliseconds bound = kDefaultWait);

  // SIGTERM, then SIGKILL once `grace` has passed; reaps the child and returns how
  // it ended. Calling it again returns the same status.
  ExitStatus stop(std::chrono::milliseconds grace = std::chrono::milliseconds{10'000});

 private:
  Process() = default;
  bool reap(bool block);

  pid_t pid_ = -1;
  std::optional<ExitStatus> exitStatus_{};
  std::unique_ptr<TempDir> ownLogDir_{};
  std::string stdoutPath_{};
  std::string stderrPath_{};
};

// Runs a command to its end (bounded by `bound`, then killed) and returns its
// stdout and stderr together; an error names the command, its exit status and
// its output when it does not exit with status 0.
Result<std::string> runCommand(const std::vector<std::string>& argv,
                               std::chrono::milliseconds bound = kDefaultWait);

}  // namespace quillmar::testing
