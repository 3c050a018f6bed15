#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/errors.h"
#include "gateway/gateway_config.h"
#include "modbus/modbus_frame.h"

struct _modbus;

namespace quillmar::busgw {

// What one transaction on the line came to.
struct Exchange {
  enum class Outcome {
    answered,   // `answer` holds the slave's whole answer, CRC included
    broadcast,  // sent to slave 0, which never answers
    noAnswer,   // nothing (or not a whole frame) within the response time-out
    badAnswer,  // an answer that cannot be passed on (`detail` says why)
    lineLost,   // the device failed (`detail` says how); the line must be reopened
  };
  Outcome outcome = Outcome::noAnswer;
  Frame answer;
  std::string detail;
};

// One RS-485 line in Modbus RTU mode, driven by libmodbus: line settings, framing
// by silence, response time-out. Used by one thread at a time.
class SerialLine {
 public:
  // Opens the device and applies the settings. The error names the device:
  // "open /dev/ttyUSB0: no such file or directory".
  static Result<std::unique_ptr<SerialLine>> open(const LineConfig& config);
  ~SerialLine();
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  // Puts the 8-byte request (its CRC already checked by the caller) on the line
  // byte for byte and reads the answer of the slave it addresses. Bytes left on
  // the line by an earlier, late answer are discarded first.
  Exchange exchange(std::span<const uint8_t> request);

  // True when the device has gone away (hung up, as a pulled USB adapter is).
  bool hungUp() const;

 private:
  SerialLine(_modbus* ctx, std::string device) : ctx_(ctx), device_(std::move(device)) {}

  _modbus* ctx_;
  std::string device_;
};

}  // namespace quillmar::busgw
