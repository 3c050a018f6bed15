#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "modbus/modbus_frame.h"

namespace quillmar {

// The envelope of a request to the bus gateway.
struct requestPayload {
  std::vector<int64_t> Value;  // the frame, one integer per byte
  std::string Unit = "RAW";
  int64_t Incarnation = 0;  // the request's number within this process
  int64_t SystemTime = 0;   // monotonic nanoseconds since the requester was made
};

// Compact JSON, members in the fixed order the gateway expects:
// {"data":{"modbus_frame":{"value":[...],"unit":"RAW"}},"timestamp":{"incarnation":N,"system_time":T}}
Result<std::string> marshalRequest(const requestPayload& request);

// The envelope of a message from the gateway; only the frame is used.
struct modbusFrame {
  std::vector<int64_t> Value;
  std::string Unit;
};
struct frameData {
  modbusFrame ModbusFrame;
};
struct mqttPayload {
  frameData Data;
};

// Reads a gateway envelope strictly: exactly one JSON value; member names matched
// exactly, else without regard to case, the last occurrence winning; a missing or
// null "data", "modbus_frame" or "value" (or a top-level null) is an empty frame;
// objects must be objects, "value" an array of whole numbers in the int64 range
// or nulls (as 0), "unit" a string; all other members are skipped.
// The envelope is read as it is parsed, without a tree of its whole text.
Result<mqttPayload> unmarshalPayload(std::string_view payload);

// The frame of a gateway envelope by the same rules and with the same errors,
// each element of "value" taken as its lowest 8 bits (see intsToBytes).
Result<Frame> unmarshalFrame(std::string_view payload);

// Each byte as its unsigned value.
std::vector<int64_t> bytesToInts(std::span<const uint8_t> frame);

// Each integer as its lowest 8 bits (256 -> 0, 300 -> 44, -1 -> 255).
Frame intsToBytes(std::span<const int64_t> values);

}  // namespace quillmar
