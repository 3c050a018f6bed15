#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "modbus/modbus_frame.h"

namespace quillmar::busgw {

// What the bytes heard on the line after a request came to, in the order they
// arrived.
struct HeardBytes {
  std::optional<Frame> answer;     // the first frame that answers the request
  bool echo = false;               // the request itself was heard back
  std::vector<Frame> otherFrames;  // whole frames that are not the answer (repeats included)
  std::vector<Frame> noise;        // runs of bytes that belong to no whole frame
};

// The length of a normal answer to the read request (function 0x01 to 0x04):
// 5 bytes plus the byte count that its quantity implies; none when no byte
// count could carry it.
std::optional<std::size_t> answerLength(std::span<const uint8_t> request);

// Finds, behind line noise, the frame that answers `request` (8 bytes, slave
// 1 to 247): the request's slave, its function with the byte count the request
// implies, or its exception (function | 0x80), and a valid CRC. An exact copy
// of the request is its echo; any other frame with a valid CRC is a frame that
// does not answer it; the bytes between are noise.
HeardBytes sortHeardBytes(std::span<const uint8_t> request, std::span<const uint8_t> heard);

// The fewest bytes more that `heard`, which holds no answer to `request`, needs
// before it can hold one: the least that any place where the answer could
// begin still lacks (up to an exception's 5 bytes when none has begun). A
// start that already carries the request's slave, its function and the byte
// count its quantity implies (or its exception) is taken to be the answer
// coming in: a fresh answer behind it is not counted on, as a meter does not
// start a frame inside its own. The line is not listened to again before so
// many bytes can have come.
std::size_t fewestBytesToAnswer(std::span<const uint8_t> request, std::span<const uint8_t> heard);

// The same sorting, done again each time more bytes have been heard, without
// redoing what they cannot change: a position so far behind the end that any
// frame starting there would already be whole is decided once. Each call gives
// exactly what sortHeardBytes gives for the same bytes.
class AnswerSearch {
 public:
  explicit AnswerSearch(std::span<const uint8_t> request);

  // `heard` holds what the previous call was given, with bytes appended.
  HeardBytes sort(std::span<const uint8_t> heard);

 private:
  // How far the sorting has come: the bytes before `at` are sorted; `run` is
  // the noise run that is still open there.
  struct Scan {
    HeardBytes sorted;
    Frame run;
    std::size_t at = 0;
  };
  // Sorts the bytes from `scan.at` on while `at` is before `end`.
  void advance(Scan& scan, std::span<const uint8_t> heard, std::size_t end) const;

  Frame request_;
  std::optional<std::size_t> normalLength_;
  Scan settled_;
};

}  // namespace quillmar::busgw
