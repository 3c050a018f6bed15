#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "modbus/answer_deadline.h"
#include "process/command_line.h"

namespace quillmar::busgw {

// The command line: -c PATH alone, with its own default.
inline constexpr CommandLineOptions kGatewayCommandLine{"./config/gateway.json", false};

// One serial line and the bus segment it serves. Absent keys keep these defaults.
struct LineConfig {
  std::string Segment;
  std::string Device;
  int64_t BaudRate = 9600;
  std::string Parity = "none";  // "none", "even" or "odd"
  int64_t StopBits = 1;
  int64_t ResponseTimeoutMs = 500;
  // The kernel's RS-485 mode, in which the UART driver switches the
  // transceiver's direction (board UARTs with a transceiver on RTS). USB
  // adapters switch by themselves and need none.
  bool RS485 = false;
  // Quiet kept on the line after each transaction: what arrives in it (a meter
  // that repeats its answer, one that answers late) is discarded instead of
  // being taken for the answer to the next request.
  int64_t TurnaroundMs = 60;

  std::chrono::milliseconds responseTimeout() const {
    return std::chrono::milliseconds(ResponseTimeoutMs);
  }
  std::chrono::milliseconds turnaround() const { return std::chrono::milliseconds(TurnaroundMs); }
  // How long after it came a request may still go out: later, its answer
  // could miss the 2-second deadline if the slave answered at the last moment.
  std::chrono::milliseconds longestWait() const;
  // The silence that ends a frame: 3.5 character times at the line's speed,
  // a fixed 1.75 ms above 19200 baud (the Modbus Organization's serial line
  // guide, "MODBUS over Serial Line" V1.02 of 2006, section 2.5.1.1, RTU
  // message framing).
  std::chrono::microseconds interFrameGap() const;
  // libmodbus's parity letter: 'N', 'E' or 'O'.
  char parityLetter() const;
};

// The whole gateway.json.
struct GatewayConfig {
  std::string Broker;
  int64_t Port = 0;
  std::string ClientID;
  std::string TopicPrefix;
  std::string CACert;
  std::string ClientCert;
  std::string ClientKey;
  std::vector<LineConfig> Lines;
};

// Decodes gateway.json by the same strict rules as quillmar's configuration, then
// checks what the lines need: at least one line; each with a device and a
// segment that is one topic level other than "rx", both unique; a standard
// baud rate; parity none, even or odd; 1 or 2 stop bits; a response time-out
// from 1 ms up to below the 2-second answer deadline; a turnaround from 0 to
// 1000 ms. Keys that match no field are ignored; with `unknownKeys` each is
// also given as a line that says where it was, as quillmar's are, even when
// a check then fails (a misspelt key is often why):
//   config: unknown key "baudrate" in lines[0]
Result<GatewayConfig> decodeGatewayConfig(std::string_view bytes,
                                          std::vector<std::string>* unknownKeys = nullptr);

}  // namespace quillmar::busgw
