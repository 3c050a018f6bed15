#pragma once

#include <cstdint>
#include <optional>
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
  // Sent by quillmar-probe: a running quillmar must not take the echo of
  // such a request for one of its own. Gateways ignore the member.
  bool Probe = false;
};

// Compact JSON, members in the fixed order the gateway expects:
// {"data":{"modbus_frame":{"value":[...],"unit":"RAW"}},"timestamp":{"incarnation":N,"system_time":T}}
// and, for a probe's request, ,"probe":true at the end.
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
  // "timestamp": {"incarnation": N}, the number a request envelope carries.
  std::optional<int64_t> Incarnation;
  // "request": {"incarnation": N}, the number of the request that
  // quillmar-gateway's answer answers; other gateways leave it out.
  std::optional<int64_t> RequestIncarnation;
};

// Reads a gateway envelope strictly: exactly one JSON value; member names matched
// exactly, else without regard to case, the last occurrence winning; a missing or
// null "data", "modbus_frame" or "value" (or a top-level null) is an empty frame;
// objects must be objects, "value" an array of whole numbers in the int64 range
// or nulls (as 0), "unit" a string; all other members are skipped. The two
// request numbers, "timestamp"."incarnation" and "request"."incarnation", are
// taken when they are whole numbers in the int64 range (the last occurrence
// winning) and are otherwise absent, never an error: they are extras that a
// reader may ignore. The envelope is read as it is parsed, without a tree of
// its whole text.
Result<mqttPayload> unmarshalPayload(std::string_view payload);

// The frame of a gateway envelope by the same rules and with the same errors,
// each element of "value" taken as its lowest 8 bits (see intsToBytes).
Result<Frame> unmarshalFrame(std::string_view payload);

// A frame and the request numbers beside it, by the rules of unmarshalPayload.
struct ReceivedFrame {
  Frame frame;
  std::optional<int64_t> requestNumber;          // a request's own ("timestamp")
  std::optional<int64_t> answeredRequestNumber;  // the request an answer answers ("request")
  bool probe = false;                            // "probe": true, a probe's request
};
Result<ReceivedFrame> unmarshalReceived(std::string_view payload);

// The envelope of an answer from the bus:
// {"data":{"modbus_frame":{"value":[...],"unit":"RAW"}}} and, when the request
// carried a number, ,"request":{"incarnation":N} after "data". A reader that
// knows only "data" reads it as any gateway's answer.
std::string marshalAnswer(std::span<const uint8_t> frame,
                          std::optional<int64_t> answeredRequestNumber);

// Each byte as its unsigned value.
std::vector<int64_t> bytesToInts(std::span<const uint8_t> frame);

// Each integer as its lowest 8 bits (256 -> 0, 300 -> 44, -1 -> 255).
Frame intsToBytes(std::span<const int64_t> values);

}  // namespace quillmar
