// Command line of the simulated bus gateway.
#include "sim_options.h"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <optional>
#include <string_view>

namespace gatewaysim {

using quillmar::Error;
using quillmar::Result;

std::string usage(const char* program) {
  return fmt::format(
      "usage: {} --ca FILE --cert FILE --key FILE [options] --meter SLAVE [--meter SLAVE ...]\n"
      "\n"
      "A Modbus RTU bus gateway with simulated SDM630 meters. It takes Read Input\n"
      "Registers requests from PREFIX/SEGMENT/SLAVE and publishes each meter's answer\n"
      "on PREFIX/SEGMENT/rx/0xSS, over MQTT with mutual TLS.\n"
      "\n"
      "  --broker HOST        broker host name or address (default 127.0.0.1)\n"
      "  --port N             broker TLS port (default 8883)\n"
      "  --ca FILE            CA certificate(s) that verify the broker (PEM)\n"
      "  --cert FILE          client certificate chain (PEM)\n"
      "  --key FILE           client private key (PEM)\n"
      "  --client-id ID       MQTT client identifier (default gateway-sim)\n"
      "  --prefix P           topic prefix (default modbus)\n"
      "  --meter SLAVE[:MODE] a meter at slave address SLAVE (1-255, decimal or 0x..);\n"
      "                       MODE is silent, slow=MS or exception\n"
      "  --silent SLAVE       a meter that never answers\n"
      "  --slow SLAVE:MS      a meter that answers after MS milliseconds\n"
      "  --exception SLAVE    a meter that answers every read with exception 0x84\n"
      "  --help               this text\n"
      "\n"
      "A later option for the same slave replaces an earlier one. Stops on SIGINT or\n"
      "SIGTERM.\n",
      program);
}

namespace {

template <typename T>
std::optional<T> parseUnsigned(std::string_view text, T min, T max) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < min ||
      value > max) {
    return std::nullopt;
  }
  return static_cast<T>(value);
}

Result<uint8_t> parseSlave(std::string_view text) {
  auto slave = parseUnsigned<unsigned>(text, 1, 255);
  if (!slave) return Error(fmt::format("invalid slave address \"{}\" (1-255)", text));
  return static_cast<uint8_t>(*slave);
}

Result<std::chrono::milliseconds> parseDelay(std::string_view text) {
  auto ms = parseUnsigned<unsigned long>(text, 0, 3'600'000);
  if (!ms) return Error(fmt::format("invalid delay \"{}\" (milliseconds, 0-3600000)", text));
  return std::chrono::milliseconds(*ms);
}

// "SLAVE", "SLAVE:silent", "SLAVE:slow=MS", "SLAVE:exception".
Result<std::pair<uint8_t, MeterSetup>> parseMeter(std::string_view text) {
  auto colon = text.find(':');
  auto slave = parseSlave(text.substr(0, colon));
  if (!slave) return slave.error();
  MeterSetup setup;
  if (colon != std::string_view::npos) {
    std::string_view mode = text.substr(colon + 1);
    if (mode == "silent") {
      setup.mode = MeterMode::silent;
    } else if (mode == "exception") {
      setup.mode = MeterMode::exception;
    } else if (mode.starts_with("slow=")) {
      auto delay = parseDelay(mode.substr(5));
      if (!delay) return delay.error();
      setup = {MeterMode::slow, *delay};
    } else if (mode != "normal") {
      return Error(fmt::format("unknown meter mode \"{}\" (silent, slow=MS, exception)", mode));
    }
  }
  return std::pair{*slave, setup};
}

Result<std::pair<uint8_t, MeterSetup>> parseSlow(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    return Error(fmt::format("--slow wants SLAVE:MS, got \"{}\"", text));
  }
  auto slave = parseSlave(text.substr(0, colon));
  if (!slave) return slave.error();
  auto delay = parseDelay(text.substr(colon + 1));
  if (!delay) return delay.error();
  return std::pair{*slave, MeterSetup{MeterMode::slow, *delay}};
}

// --meter, --silent, --slow and --exception.
Result<std::pair<uint8_t, MeterSetup>> parseMeterOption(std::string_view name,
                                                        std::string_view value) {
  if (name == "--meter") return parseMeter(value);
  if (name == "--slow") return parseSlow(value);
  if (name != "--silent" && name != "--exception") {
    return Error(fmt::format("unknown option {}", name));
  }
  auto slave = parseSlave(value);
  if (!slave) return slave.error();
  MeterMode mode = name == "--silent" ? MeterMode::silent : MeterMode::exception;
  return std::pair{*slave, MeterSetup{mode, {}}};
}

}  // namespace

Result<ParsedArgs> parseArgs(int argc, char** argv) {
  SimOptions options;
  const std::map<std::string_view, std::string*> textOptions = {
      {"--broker", &options.broker},      {"--ca", &options.caFile},
      {"--cert", &options.certFile},      {"--key", &options.keyFile},
      {"--client-id", &options.clientID}, {"--prefix", &options.prefix},
  };

  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (name == "--help" || name == "-h") return ParsedArgs{HelpRequested{}};
    if (!name.starts_with("--")) return Error(fmt::format("unexpected argument \"{}\"", name));
    std::string_view value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return Error(fmt::format("option {} needs a value", name));
    }

    if (auto text = textOptions.find(name); text != textOptions.end()) {
      *text->second = value;
    } else if (name == "--port") {
      auto port = parseUnsigned<unsigned>(value, 1, 65535);
      if (!port) return Error(fmt::format("invalid port \"{}\" (1-65535)", value));
      options.port = static_cast<uint16_t>(*port);
    } else {
      auto meter = parseMeterOption(name, value);
      if (!meter) return meter.error();
      options.meters[meter->first] = meter->second;
    }
  }

  if (options.caFile.empty() || options.certFile.empty() || options.keyFile.empty()) {
    return Error("--ca, --cert and --key are required");
  }
  if (options.meters.empty()) return Error("no meter given (--meter SLAVE)");
  return ParsedArgs{std::move(options)};
}

}  // namespace gatewaysim
