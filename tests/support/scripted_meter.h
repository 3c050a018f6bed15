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
// receives, and when, and for every 8 bytes (one request) writes what `answer`
// returns, if anything; `answer` runs on the meter's own thread and may take its
// time, as a slow meter does. A script writes its pieces in turn, each after its
// pause. Bytes go out at the line's rate (`baudRate`, 11 bits a byte), and what
// arrives while the meter writes is heard meanwhile, as on a real line. For what
// a real meter cannot show: the exact bytes on the wire, a damaged or late
// answer, silence, a line that keeps talking.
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

  using Clock = std::chrono::steady_clock;
  static constexpr int64_t kBaudRate = 9600;

  static Result<std::unique_ptr<ScriptedMeter>> open(const std::string& device, Answer answer,
                                                     int64_t baudRate = kBaudRate);
  static Result<std::unique_ptr<ScriptedMeter>> openScripted(const std::string& device,
                                                             Script script,
                                                             int64_t baudRate = kBaudRate);
  ~ScriptedMeter();
  ScriptedMeter(const ScriptedMeter&) = delete;
  ScriptedMeter& operator=(const ScriptedMeter&) = delete;

  // Every byte received so far, in order.
  Frame received() const;
  // When each of them was read, a moment after it arrived.
  std::vector<Clock::time_point> receivedAt() const;
  // When each byte written went out, taken just before its write: no byte
  // can have reached the other end before its time.
  std::vector<Clock::time_point> writtenAt() const;
  // How many answers have been written to the line.
  std::size_t answersWritten() const;

 private:
  ScriptedMeter(int fd, Script script, int64_t baudRate);
  void run(std::stop_token stop);
  // Reads what arrives until `until`; false when nothing came.
  bool listenUntil(Clock::time_point until, Frame& request);
  void write(const Frame& bytes, Frame& request);

  int fd_;
  Script script_;
  int64_t baudRate_;
  mutable std::mutex mu_;
  Frame received_;
  std::vector<Clock::time_point> receivedAt_;
  std::vector<Clock::time_point> writtenAt_;
  std::size_t answersWritten_ = 0;
  std::jthread thread_;
};

}  // namespace quillmar::testing
