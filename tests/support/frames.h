#pragma once

#include <string>

#include "modbus/envelope.h"
#include "modbus/modbus_frame.h"

namespace quillmar::testing {

// The frame with its CRC appended.
inline Frame withCrc(Frame body) {
  appendCrc16(body);
  return body;
}

// The request envelope exactly as quillmar publishes it, around any frame.
inline std::string requestEnvelope(const Frame& frame, int64_t requestNumber = 1) {
  requestPayload request;
  request.Value = bytesToInts(frame);
  request.Incarnation = requestNumber;
  request.SystemTime = 1500000;
  return *marshalRequest(request);
}

}  // namespace quillmar::testing
