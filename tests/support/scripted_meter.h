#pragma once

#include <chrono>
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
// slow meter does. A script writes its pieces in turn, each after its pause. For what a real meter
// cannot show: the exact bytes on the wire, a damaged or late answer, silence.
class ScriptedMeter {
 public:
  using Answer = std::function<std::optional<Frame>(const Frame& request)>;
  // Bytes written after a pause, as a meter or a noisy line sends them.
  struct Piece {
    std::chrono::milliseconds after{0};
    Frame bytes;
  };
  // What follows one request on the line, piece by piece.
  using Script = std::function<std::vector<Piece>(const Frame& request)>;

  static Result<std::unique_ptr<ScriptedMeter>> open(const std::string& device, Answer answer);
  static Result<std::unique_ptr<ScriptedMeter>> openScripted(const std::string& device,
                                                             Script script);
  ~ScriptedMeter();
  ScriptedMeter(const ScriptedMeter&) = delete;
  ScriptedMeter& operator=(const ScriptedMeter&) = delete;

  // Every byte received so far, in order.
  Frame received() const;
  // How many answers have been written to the line.
  std::size_t answersWritten() const;

 private:
  ScriptedMeter(int fd, Script script);
  void run(std::stop_token stop);

  int fd_;
  Script script_;
  mutable std::mutex mu_;
  Frame received_;
  std::size_t answersWritten_ = 0;
  std::jthread thread_;
};

}  // namespace quillmar::testing
