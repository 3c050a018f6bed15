#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmar::testing {

// A pipe whose read end nobody reads until the test says so: the output of a
// service that is piped into a program that has stopped. fill() makes the next
// write block at once (64 KiB of "filler" lines: some kernels do not let a pipe
// shrink); startReading() then reads everything on a thread of its own.
class StalledPipe {
 public:
  StalledPipe();
  ~StalledPipe();
  StalledPipe(const StalledPipe&) = delete;
  StalledPipe& operator=(const StalledPipe&) = delete;

  int writeEnd() const { return fds_[1]; }
  // Closes the test's copy of the write end (after handing it to a child).
  void closeWriteEnd();
  void fill();
  void startReading();
  // Everything read so far, and the whole lines of it without the filler.
  std::string text();
  std::vector<std::string> lines();

 private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::mutex mu_;
  std::string text_;
};

}  // namespace quillmar::testing
