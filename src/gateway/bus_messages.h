#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/text.h"  // shortened, for the log lines about requests
#include "modbus/modbus_frame.h"

namespace quillmar::busgw {

// A well-formed request from the broker.
struct BusRequest {
  uint8_t slave = 0;
  Frame frame;  // 8 bytes, CRC included and correct
  // The requester's number for it ("timestamp"."incarnation"), when it gave one.
  std::optional<int64_t> requestNumber;
};

// Reads a request message of a served segment: the last topic level is the
// slave address in hexadecimal (0x01, 01 or 1, any case), the payload is the
// request envelope with an 8-byte read request (function 0x01 to 0x04) for that
// slave, with a correct CRC. The error says briefly what is wrong.
Result<BusRequest> parseRequest(std::string_view topic, std::string_view payload);

}  // namespace quillmar::busgw
