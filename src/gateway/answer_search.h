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

}  // namespace quillmar::busgw
