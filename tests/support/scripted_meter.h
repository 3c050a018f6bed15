#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "modbus/modbus_frame.h"

namespace quillmar::testing {

// A scripted peer on the meter's end of a serial line: it records every byte it
// receives, and for every 8 bytes (one request) writes what `answer` returns, if
// anything; `answer` runs on the meter's own thread and may take its time, as a
// slow meter does. For what a real meter cannot show: the exact bytes on the
// wire, a damaged or late answer, silence.
class ScriptedMeter {
 public:
  using Answer = std::function<std::optional<Frame>(const Frame& request)>;

  static Result<std::unique_ptr<ScriptedMeter>> open(const std::string& device, Answer answer);
  ~ScriptedMeter();
  ScriptedMeter(const ScriptedMeter&) = delete;
  ScriptedMeter& operator=(const ScriptedMeter&) = delete;

  // Every byte received so far, in order.
  Frame received() const;
  // How many answers have been written to the line.
  std::size_t answersWritten() const;

 private:
  ScriptedMeter(int fd, Answer answer);
  void run(std::stop_token stop);

  int fd_;
  Answer answer_;
  mutable std::mutex mu_;
  Frame received_;
  std::size_t answersWritten_ = 0;
  std::jthread thread_;
};

}  // namespace quillmar::testing
