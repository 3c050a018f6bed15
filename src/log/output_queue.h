#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quillmar {

// Lines on their way to one output (standard output, standard error), so that
// a reader who does not keep up never holds up the thread that produced the
// line: not the network executor, not the poller, not shutdown. A line goes out
// at once from push() when nothing waits ahead of it and the output has room
// for it without blocking; otherwise a thread of the queue's own writes it. Each line is written
// whole, with one write(2), in the order the lines were queued. When the queue is full a line is
// dropped and counted; once the output takes a line again, one line (from `dropNotice`) says how
// many were dropped.
class OutputQueue {
 public:
  using DropNotice = std::function<std::string(uint64_t dropped)>;

  // Holds at most `maxBytes` of lines not yet written (the one being written
  // included). `fd` stays open for as long as the process runs.
  OutputQueue(int fd, size_t maxBytes, DropNotice dropNotice);
  // The writer thread finishes what is queued on its own, as far as the output
  // lets it; nothing here waits for it.
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Queues one whole line without waiting; false when it was dropped.
  bool push(std::string line);

  // Waits until every line queued so far has been written, or `deadline`;
  // true when all were.
  bool drainUntil(std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// How much of each output may wait: about three thousand reading lines.
inline constexpr size_t kOutputQueueBytes = 256 * 1024;

// The process's two outputs, each made (with its thread) on first use and
// kept until the process ends.
OutputQueue& standardOutput();
OutputQueue& standardError();

}  // namespace quillmar
