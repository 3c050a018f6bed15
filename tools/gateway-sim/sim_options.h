#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "core/errors.h"

namespace gatewaysim {

// How a simulated meter behaves on the bus.
enum class MeterMode {
  normal,     // answers at once
  slow,       // answers after `delay`
  silent,     // never answers
  exception,  // answers every read with a Modbus exception (function 0x84)
};

struct MeterSetup {
  MeterMode mode = MeterMode::normal;
  std::chrono::milliseconds delay{0};
};

struct SimOptions {
  std::string broker = "127.0.0.1";
  uint16_t port = 8883;
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  std::string clientID = "gateway-sim";
  std::string prefix = "modbus";
  std::map<uint8_t, MeterSetup> meters;  // by slave address
};

struct HelpRequested {};

// The command line, or a help request, or an error whose text says what is wrong.
using ParsedArgs = std::variant<SimOptions, HelpRequested>;
quillmar::Result<ParsedArgs> parseArgs(int argc, char** argv);

std::string usage(const char* program);

}  // namespace gatewaysim
