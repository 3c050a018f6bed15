#include "process/shutdown_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "core/file_io.h"

namespace quillmar {
namespace {

// The queue: the handler writes the signal's number as one byte into a pipe
// whose write end never blocks; the waiter reads the first byte.
int signalPipe[2] = {-1, -1};

void onShutdownSignal(int signal) {
  int savedErrno = errno;
  const char byte = static_cast<char>(signal);
  [[maybe_unused]] ssize_t ignored = ::write(signalPipe[1], &byte, 1);
  errno = savedErrno;
}

Error systemError(std::string_view what) {
  return Error(std::string(what) + ": " + systemReason(errno));
}

}  // namespace

Status catchShutdownSignals() {
  if (signalPipe[0] < 0) {
    if (::pipe2(signalPipe, O_CLOEXEC) != 0) return systemError("signal queue");
    int flags = ::fcntl(signalPipe[1], F_GETFL);
    if (flags < 0 || ::fcntl(signalPipe[1], F_SETFL, flags | O_NONBLOCK) != 0) {
      return systemError("signal queue");
    }
  }
  struct sigaction action {};
  action.sa_handler = onShutdownSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    if (::sigaction(signal, &action, nullptr) != 0) {
      return systemError("catching SIGINT, SIGTERM and SIGHUP");
    }
  }
  return {};
}

int waitForShutdownSignal() {
  unsigned char byte = 0;
  while (::read(signalPipe[0], &byte, 1) != 1) {
    if (errno != EINTR) return 0;  // no queue: catchShutdownSignals was never called
  }
  return byte;
}

}  // namespace quillmar
