#include "core/output_queue.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "core/log.h"

namespace quillmar {

struct OutputQueue::State {
  State(int fd, size_t maxBytes, DropNotice dropNotice)
      : fd(fd), maxBytes(maxBytes), dropNotice(std::move(dropNotice)) {}

  // The writer thread's loop: one line at a time, written outside the lock.
  void writeLines() {
    std::unique_lock lock(mu);
    for (;;) {
      work.wait(lock, [this] { return stopping || !lines.empty(); });
      if (lines.empty()) return;  // stopping, and nothing left
      std::string line = std::move(lines.front());
      lines.pop_front();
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
      if (lines.empty()) drained.notify_all();
    }
  }

  const int fd;
  const size_t maxBytes;
  const DropNotice dropNotice;

  std::mutex mu;
  std::condition_variable work;
  std::condition_variable drained;
  std::deque<std::string> lines;
  size_t queuedBytes = 0;  // queued and in writing
  uint64_t droppedLines = 0;
  bool stopping = false;
};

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
  {
    std::lock_guard lock(state_->mu);
    if (state_->queuedBytes + line.size() > state_->maxBytes) {
      ++state_->droppedLines;
      return false;
    }
    state_->queuedBytes += line.size();
    state_->lines.push_back(std::move(line));
  }
  state_->work.notify_one();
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
                                         dropped == 1 ? "line" : "lines"));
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
