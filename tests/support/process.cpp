#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/file_io.h"

extern char** environ;

namespace quillmar::testing {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds{5};

// A file that cannot be read counts as empty, so polling callers simply try again.
std::string readFileOrEmpty(const std::string& path) {
  auto content = readWholeFile(path);
  return content.ok() ? std::move(content).value() : std::string();
}

size_t fileSize(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
}

// execve does not search PATH and execvpe may allocate after fork, so the
// program is resolved before forking.
std::string resolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry means the current directory: with ":/bin", the name "tool" is tried as
    // "./tool" and then "/bin/tool".
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return program;
}

// Inherited entries named in env or unsetEnv are dropped before the env pairs are added, so an
// override does not leave two entries of one name. A name in both lists ends up set.
std::vector<std::string> childEnvironment(const ProcessOptions& options) {
  auto overridden = [&](std::string_view entry) {
    std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& [key, value] : options.env) {
      if (key == name) return true;
    }
    for (const auto& key : options.unsetEnv) {
      if (key == name) return true;
    }
    return false;
  };
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!overridden(*entry)) result.emplace_back(*entry);
  }
  for (const auto& [key, value] : options.env) result.push_back(key + "=" + value);
  return result;
}

// The pointers refer into texts, which must stay alive and unchanged until execve. The closing
// null marks the end of the array for it.
std::vector<char*> pointersOf(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

ExitStatus exitStatusOf(int waitStatus) {
  ExitStatus status;
  if (WIFEXITED(waitStatus)) {
    status.exited = true;
    status.code = WEXITSTATUS(waitStatus);
  } else if (WIFSIGNALED(waitStatus)) {
    status.signal = WTERMSIG(waitStatus);
  }
  return status;
}

std::string describe(const ExitStatus& status) {
  if (status.exited) return "exit status " + std::to_string(status.code);
  return "signal " + std::to_string(status.signal);
}

// Only async-signal-safe calls between fork and exec: the parent may have threads.
[[noreturn]] void execChild(int stdinFd, int stdoutFd, int stderrFd, const char* workDir,
                            const char* program, char* const* argv, char* const* envp,
                            pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no death signal would ever come. A changed parent
  // PID reveals that.
  if (::getppid() != parent) ::_exit(127);
  ::setpgid(0, 0);
  // The signal mask survives execve, so signals blocked in the forking thread would stay blocked
  // in the program.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Ignored signals stay ignored across execve, while caught ones revert to the default. SIGXFSZ
  // is not reset here, so a child started under a FileSizeLimit inherits both the limit and the
  // ignored signal.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::signal(sig, SIG_DFL);
  if (::dup2(stdinFd, 0) < 0 || ::dup2(stdoutFd, 1) < 0 || ::dup2(stderrFd, 2) < 0) ::_exit(127);
  // Log paths were opened before the fork and so are relative to the parent's directory, whereas a
  // program given as "./tool" is looked up in workDir.
  if (workDir != nullptr && ::chdir(workDir) != 0) ::_exit(127);
  ::execve(program, argv, envp);
  ::_exit(127);
}

}  // namespace

// The condition is tested before the deadline, so even a bound of 0 gives it one try. With 12 ms
// it is tested at about 0, 5, 10 and 15 ms, so the wait can run slightly over.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quillmar-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  const char* keep = std::getenv("QUILLMAR_KEEP_TEMP");
  // Unset, empty and "0" all mean delete; any other value, such as "1", keeps the directory for
  // inspection.
  if (keep != nullptr && *keep != '\0' && std::string_view(keep) != "0") return;
  // The error_code overload reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::write(std::string_view name, std::string_view content) const {
  std::string path = file(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("writing " + path);
  return path;
}

// The kernel picks the port, but it is released before returning, so another process can take it
// first. Callers need to cope with that, as Mosquitto::start() does by retrying.
uint16_t freeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // close() may change errno, so it is saved for the message.
    int saved = errno;
    ::close(fd);
    throw std::runtime_error(std::string("binding port 0: ") + std::strerror(saved));
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// The port is bound but never listened on, so connections to it are refused. Keeping the socket
// open stops others from taking the port meanwhile.
RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int saved = errno;
    ::close(fd_);
    throw std::runtime_error(std::string("binding port 0: ") + std::strerror(saved));
  }
  port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

// Each try uses a fresh socket, and success leaves the server with one short connection of ours.
// host must be a numeric IPv4 address because inet_pton resolves no names.
bool waitForTcpListen(const std::string& host, uint16_t port, std::chrono::milliseconds bound) {
  return waitUntil(
      [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
        bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return connected;
      },
      bound);
}

// Success means that the fork worked, not that the program ran: a failed execve shows up later as
// exit status 127.
Result<std::unique_ptr<Process>> Process::start(ProcessOptions options) {
  if (options.argv.empty()) return Error("process: empty argv");
  std::unique_ptr<Process> process(new Process());
  std::string logDir = options.logDir;
  if (logDir.empty()) {
    // Owned by the Process, so the output stays readable as long as the object exists.
    process->ownLogDir_ = std::make_unique<TempDir>();
    logDir = process->ownLogDir_->path();
  }
  process->stdoutPath_ = logDir + "/" + options.stdoutName;
  process->stderrPath_ = logDir + "/" + options.stderrName;

  std::string stdinPath = "/dev/null";
  if (options.stdinText.has_value()) {
    stdinPath = logDir + "/" + options.stdoutName + ".stdin";
    std::ofstream(stdinPath, std::ios::binary | std::ios::trunc) << *options.stdinText;
  }
  int stdinFd = ::open(stdinPath.c_str(), O_RDONLY | O_CLOEXEC);
  auto outputFd = [](int given, const std::string& path) {
    // The caller's descriptor is duplicated, so closeAll() leaves the original open. Numbering
    // from 3 keeps the copy clear of 0 to 2, which the child overwrites.
    if (given >= 0) return ::fcntl(given, F_DUPFD_CLOEXEC, 3);
    // Append mode lets stdout and stderr share one file without overwriting each other, which
    // runCommand() relies on.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  };
  int stdoutFd = outputFd(options.stdoutFd, process->stdoutPath_);
  int stderrFd = outputFd(options.stderrFd, process->stderrPath_);
  auto closeAll = [&] {
    for (int fd : {stdinFd, stdoutFd, stderrFd}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (stdinFd < 0 || stdoutFd < 0 || stderrFd < 0) {
    int saved = errno;
    closeAll();
    return fileError("open", logDir, saved);
  }

  // Everything that allocates is done before the fork, since another thread might hold the
  // allocator's lock at that moment.
  std::string program = resolveProgram(options.argv[0]);
  std::vector<std::string> argvTexts = options.argv;
  std::vector<std::string> envTexts = childEnvironment(options);
  std::vector<char*> argv = pointersOf(argvTexts);
  std::vector<char*> envp = pointersOf(envTexts);
  const char* workDir = options.workDir.empty() ? nullptr : options.workDir.c_str();
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid == 0) {
    execChild(stdinFd, stdoutFd, stderrFd, workDir, program.c_str(), argv.data(), envp.data(),
              parent);
  }
  // Saved before closeAll(), which may change errno. The parent needs none of these descriptors
  // once the child has its own.
  int forkErrno = errno;
  closeAll();
  if (pid < 0) return Error(std::string("fork: ") + std::strerror(forkErrno));
  process->pid_ = pid;
  return process;
}

Process::~Process() { stop(); }

std::string Process::readStdout() const { return readFileOrEmpty(stdoutPath_); }
std::string Process::readStderr() const { return readFileOrEmpty(stderrPath_); }

// Returns true once the child has ended. The status is cached because waitpid can collect it only
// once.
bool Process::reap(bool block) {
  if (exitStatus_.has_value()) return true;
  for (;;) {
    int waitStatus = 0;
    pid_t result = ::waitpid(pid_, &waitStatus, block ? 0 : WNOHANG);
    if (result == pid_) {
      exitStatus_ = exitStatusOf(waitStatus);
      return true;
    }
    // With WNOHANG, 0 means that the child is still running.
    if (result == 0) return false;
    if (errno == EINTR) continue;
    // Someone else reaped it (ECHILD): it has ended, how is unknown.
    exitStatus_ = ExitStatus{};
    return true;
  }
}

bool Process::running() { return !reap(false); }

void Process::signal(int signalNumber) {
  // Once the child is reaped its PID can be given to another process, so nothing is sent then.
  if (!exitStatus_.has_value()) ::kill(pid_, signalNumber);
}

bool Process::freeze(std::chrono::milliseconds bound) {
  if (exitStatus_.has_value()) return false;
  ::kill(pid_, SIGSTOP);
  // kill() returns before the child has stopped: the stop begins only once
  // one of its threads is scheduled, and on a loaded machine the others can
  // go on serving requests meanwhile. waitpid reports the stop when the last
  // thread has stopped.
  bool stopped = false;
  waitUntil(
      [&] {
        int waitStatus = 0;
        pid_t result = ::waitpid(pid_, &waitStatus, WUNTRACED | WNOHANG);
        if (result == 0) return false;
        if (result == pid_ && WIFSTOPPED(waitStatus)) {
          stopped = true;
        } else if (result == pid_) {
          exitStatus_ = exitStatusOf(waitStatus);
        } else if (errno != EINTR) {
          exitStatus_ = ExitStatus{};
        } else {
          return false;
        }
        return true;
      },
      bound);
  return stopped;
}

// ^ and $ match at line breaks. Passing an earlier outputSizes() as fromOffset restricts the
// search to output written since, with stdout first and stderr second.
bool Process::waitForOutput(const std::string& pattern, std::chrono::milliseconds bound,
                            std::pair<size_t, size_t> fromOffset) {
  std::regex expression(pattern, std::regex::ECMAScript | std::regex::multiline);
  auto matchesFrom = [&](const std::string& path, size_t offset) {
    std::string content = readFileOrEmpty(path);
    // With 100 bytes seen before and 100 now, nothing is new. The check also keeps the start
    // iterator inside the text.
    if (offset >= content.size()) return false;
    return std::regex_search(content.cbegin() + static_cast<std::ptrdiff_t>(offset), content.cend(),
                             expression);
  };
  return waitUntil(
      [&] {
        return matchesFrom(stdoutPath_, fromOffset.first) ||
               matchesFrom(stderrPath_, fromOffset.second);
      },
      bound);
}

std::pair<size_t, size_t> Process::outputSizes() const {
  return {fileSize(stdoutPath_), fileSize(stderrPath_)};
}

std::optional<ExitStatus> Process::waitForExit(std::chrono::milliseconds bound) {
  // On a timeout the child is left running, and stopping it is up to the caller.
  if (!waitUntil([&] { return reap(false); }, bound)) return std::nullopt;
  return exitStatus_;
}

ExitStatus Process::stop(std::chrono::milliseconds grace) {
  // pid_ is set only after a successful fork. Without a child, kill() on 0 or -1 would reach a
  // whole group of processes.
  if (pid_ <= 0) return ExitStatus{};
  if (reap(false)) return *exitStatus_;
  // A frozen child (SIGSTOP) would never act on SIGTERM.
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGTERM);
  // SIGKILL cannot be caught or ignored, so the blocking reap can follow it. Either way
  // exitStatus_ is set by the time it is returned.
  if (!waitUntil([&] { return reap(false); }, grace)) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  return *exitStatus_;
}

Result<std::string> runCommand(const std::vector<std::string>& argv,
                               std::chrono::milliseconds bound) {
  ProcessOptions options;
  options.argv = argv;
  // Both streams go to the same file, so readStdout() returns them together and error messages
  // include stderr.
  options.stdoutName = "output.log";
  options.stderrName = "output.log";
  auto started = Process::start(options);
  if (!started.ok()) return started.error();
  Process& process = **started;
  auto status = process.waitForExit(bound);
  std::string output = process.readStdout();
  std::string command;
  for (const auto& word : argv) command += (command.empty() ? "" : " ") + word;
  if (!status.has_value()) {
    // With no grace period, SIGKILL follows SIGTERM almost at once.
    process.stop(std::chrono::milliseconds{0});
    return Error(command + ": still running after " + std::to_string(bound.count()) + " ms\n" +
                 output);
  }
  if (!status->exited || status->code != 0) {
    return Error(command + ": " + describe(*status) + "\n" + output);
  }
  return output;
}

}  // namespace quillmar::testing
