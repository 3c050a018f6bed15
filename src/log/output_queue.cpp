#include "log/output_queue.h"

#include <fmt/format.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "log/log.h"

namespace quillmar {

namespace {

bool isRegularFile(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

struct OutputQueue::State {
  State(int fd, size_t maxBytes, DropNotice dropNotice)
      : fd(fd),
        maxBytes(maxBytes),
        dropNotice(std::move(dropNotice)),
        regularFile(isRegularFile(fd)) {}

  // The writer thread's loop: one line at a time, written outside the lock.
  void writeLines() {
    std::unique_lock lock(mu);
    for (;;) {
      work.wait(lock, [this] { return stopping || (!lines.empty() && !writingInline); });
      if (lines.empty()) return;  // stopping, and nothing left
      std::string line = std::move(lines.front());
      lines.pop_front();
      writerBusy = true;
      lock.unlock();
      writeWhole(fd, line);
      lock.lock();
      queuedBytes -= line.size();
      // The output moves again: say what it missed, right where it missed it.
      if (uint64_t dropped = std::exchange(droppedLines, 0); dropped > 0 && dropNotice) {
        lock.unlock();
        writeWhole(fd, dropNotice(dropped));
        lock.lock();
      }
      writerBusy = false;
      if (lines.empty()) drained.notify_all();
    }
  }

  const int fd;
  const size_t maxBytes;
  const DropNotice dropNotice;
  // poll(2) says a regular file is always writable: asking costs a system
  // call per line and tells nothing.
  const bool regularFile;

  std::mutex mu;
  std::condition_variable work;
  std::condition_variable drained;
  std::deque<std::string> lines;
  size_t queuedBytes = 0;  // queued and in writing
  uint64_t droppedLines = 0;
  bool stopping = false;
  bool writingInline = false;  // a push() is writing its line itself
  // The writer thread is writing a line it has taken from `lines`, or the drop
  // notice after it: a push() that wrote now would overtake it.
  bool writerBusy = false;
};

namespace {

// True when one write of `bytes` to `fd` cannot block now. A line no longer
// than PIPE_BUF goes into a pipe whole once poll says there is room; a file
// takes it at once; a terminal or socket that says it is writable has room
// for a line.
bool writableNow(int fd, bool regularFile, size_t bytes) {
  if (bytes > PIPE_BUF) return false;
  if (regularFile) return true;
  pollfd out{.fd = fd, .events = POLLOUT, .revents = 0};
  return ::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0 &&
         (out.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
}

}  // namespace

OutputQueue::OutputQueue(int fd, size_t maxBytes, DropNotice dropNotice)
    : state_(std::make_shared<State>(fd, maxBytes, std::move(dropNotice))) {
  // The thread keeps the state alive: a write that never returns holds nobody.
  std::thread([state = state_] { state->writeLines(); }).detach();
}

OutputQueue::~OutputQueue() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->work.notify_one();
}

bool OutputQueue::push(std::string line) {
  State& state = *state_;
  std::unique_lock lock(state.mu);
  if (state.queuedBytes + line.size() > state.maxBytes) {
    ++state.droppedLines;
    return false;
  }
  state.queuedBytes += line.size();
  // With nothing ahead of it and room in the output, the line is written
  // here: waking the writer thread for every line would cost a thread
  // hand-over per reading. Anything else waits for the thread, in order.
  const bool nothingAhead =
      state.lines.empty() && !state.writingInline && !state.writerBusy && state.droppedLines == 0;
  if (nothingAhead && writableNow(state.fd, state.regularFile, line.size())) {
    state.writingInline = true;
    lock.unlock();
    writeWhole(state.fd, line);
    lock.lock();
    state.writingInline = false;
    state.queuedBytes -= line.size();
    const bool more = !state.lines.empty();
    if (!more) state.drained.notify_all();
    lock.unlock();
    if (more) state.work.notify_one();
    return true;
  }
  state.lines.push_back(std::move(line));
  lock.unlock();
  state.work.notify_one();
  return true;
}

bool OutputQueue::drainUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mu);
  return state_->drained.wait_until(lock, deadline, [this] { return state_->queuedBytes == 0; });
}

namespace {

OutputQueue::DropNotice noticeFor(std::string_view output) {
  return [output](uint64_t dropped) {
    return logger.formatLine(SourceLocation::current(),
                             fmt::format("{} did not keep up: {} {} dropped", output, dropped,
                                         dropped == 1 ? "line" : "lines"),
                             LogLevel::warning);
  };
}

}  // namespace

OutputQueue& standardOutput() {
  // Never destroyed: threads that are not joined at exit may still write.
  static OutputQueue* queue = new OutputQueue(1, kOutputQueueBytes, noticeFor("standard output"));
  return *queue;
}

OutputQueue& standardError() {
  static OutputQueue* queue = new OutputQueue(2, kOutputQueueBytes, noticeFor("standard error"));
  return *queue;
}

}  // namespace quillmar
