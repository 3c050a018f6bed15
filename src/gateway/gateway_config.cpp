#include "gateway/gateway_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "json/json_record.h"
#include "modbus/line_rate.h"
#include "modbus/topics.h"

namespace quillmar {
namespace json {

template <>
struct RecordTable<busgw::LineConfig> {
  static constexpr std::string_view name = "LineConfig";
  static constexpr std::array<Field<busgw::LineConfig>, 8> fields{{
      {"segment", &busgw::LineConfig::Segment},
      {"device", &busgw::LineConfig::Device},
      {"baud_rate", &busgw::LineConfig::BaudRate},
      {"parity", &busgw::LineConfig::Parity},
      {"stop_bits", &busgw::LineConfig::StopBits},
      {"response_timeout_ms", &busgw::LineConfig::ResponseTimeoutMs},
      {"rs485", &busgw::LineConfig::RS485},
      {"turnaround_ms", &busgw::LineConfig::TurnaroundMs},
  }};
};

template <>
struct RecordTable<busgw::GatewayConfig> {
  static constexpr std::string_view name = "GatewayConfig";
  static constexpr std::array<Field<busgw::GatewayConfig, std::vector<busgw::LineConfig>>, 8>
      fields{{
          {"broker", &busgw::GatewayConfig::Broker},
          {"port", &busgw::GatewayConfig::Port},
          {"client_id", &busgw::GatewayConfig::ClientID},
          {"topic_prefix", &busgw::GatewayConfig::TopicPrefix},
          {"ca_cert", &busgw::GatewayConfig::CACert},
          {"client_cert", &busgw::GatewayConfig::ClientCert},
          {"client_key", &busgw::GatewayConfig::ClientKey},
          {"lines", &busgw::GatewayConfig::Lines},
      }};
};

}  // namespace json

namespace busgw {
namespace {

// Longer quiet would only hold up the requests queued behind it.
constexpr std::chrono::milliseconds kMaxTurnaround{1000};

bool isTopicLevel(std::string_view text) {
  return text.find_first_of(std::string_view("/+#\0", 4)) == std::string_view::npos;
}

Status checkLine(const LineConfig& line, std::string_view where) {
  if (line.Segment.empty()) return Error(fmt::format("{}: segment is empty", where));
  if (!isTopicLevel(line.Segment)) {
    return Error(fmt::format(R"({}: segment "{}" must be one topic level, without "/", "+" or "#")",
                             where, line.Segment));
  }
  // Answers are published a level deeper, on PREFIX/SEGMENT/rx/0xSS: a
  // segment "rx" would make its requests look like answers of another segment
  // to whoever reads the topics.
  if (line.Segment == kAnswerLevel) {
    return Error(fmt::format(
        R"({}: segment must not be "rx", the level that marks an answer topic)", where));
  }
  if (line.Device.empty()) return Error(fmt::format("{}: device is empty", where));
  if (!isStandardBaudRate(line.BaudRate)) {
    return Error(fmt::format("{}: baud_rate {} is not one of {}", where, line.BaudRate,
                             fmt::join(kStandardBaudRates, ", ")));
  }
  if (line.Parity != "none" && line.Parity != "even" && line.Parity != "odd") {
    return Error(
        fmt::format(R"({}: parity "{}" is not "none", "even" or "odd")", where, line.Parity));
  }
  if (line.StopBits != 1 && line.StopBits != 2) {
    return Error(fmt::format("{}: stop_bits {} is not 1 or 2", where, line.StopBits));
  }
  if (line.ResponseTimeoutMs < 1 || line.ResponseTimeoutMs >= kAnswerDeadline.count()) {
    return Error(
        fmt::format("{}: response_timeout_ms {} is not from 1 to {} (answers are due within 2 s)",
                    where, line.ResponseTimeoutMs, kAnswerDeadline.count() - 1));
  }
  if (line.TurnaroundMs < 0 || line.TurnaroundMs > kMaxTurnaround.count()) {
    return Error(fmt::format("{}: turnaround_ms {} is not from 0 to {}", where, line.TurnaroundMs,
                             kMaxTurnaround.count()));
  }
  return {};
}

Status checkConfig(const GatewayConfig& config) {
  // The prefix may span levels, but a wildcard in it would subscribe to more
  // than the gateway serves.
  if (config.TopicPrefix.find_first_of(std::string_view("+#\0", 3)) != std::string::npos) {
    return Error(fmt::format(R"(topic_prefix "{}" must not hold "+" or "#")", config.TopicPrefix));
  }
  if (config.Lines.empty()) return Error("lines: at least one serial line is needed");
  for (std::size_t i = 0; i < config.Lines.size(); ++i) {
    std::string where = fmt::format("lines[{}]", i);
    const LineConfig& line = config.Lines[i];
    if (Status s = checkLine(line, where); !s) return s;
    for (std::size_t j = 0; j < i; ++j) {
      if (config.Lines[j].Segment == line.Segment) {
        return Error(fmt::format(R"({}: segment "{}" is served by lines[{}] already)", where,
                                 line.Segment, j));
      }
      if (config.Lines[j].Device == line.Device) {
        return Error(
            fmt::format(R"({}: device "{}" is used by lines[{}] already)", where, line.Device, j));
      }
    }
  }
  return {};
}

}  // namespace

char LineConfig::parityLetter() const {
  if (Parity == "even") return 'E';
  if (Parity == "odd") return 'O';
  return 'N';
}

std::chrono::milliseconds LineConfig::longestWait() const {
  return kAnswerDeadline - responseTimeout();
}

std::chrono::microseconds LineConfig::interFrameGap() const {
  constexpr int64_t kFastestTimedRate = 19200;
  if (BaudRate > kFastestTimedRate) return std::chrono::microseconds(1750);
  // A character: start bit, 8 data bits, the parity bit if any, the stop bits.
  int64_t bitsPerCharacter = 1 + 8 + (Parity == "none" ? 0 : 1) + StopBits;
  // 3.5 characters, rounded up to the next microsecond.
  int64_t micros = (bitsPerCharacter * 7 * 1'000'000 + 2 * BaudRate - 1) / (2 * BaudRate);
  return std::chrono::microseconds(micros);
}

Result<GatewayConfig> decodeGatewayConfig(std::string_view bytes,
                                          std::vector<std::string>* unknownKeys) {
  std::vector<json::UnknownKey> unknown;
  Result<GatewayConfig> config =
      json::decodeDocument<GatewayConfig>(bytes, unknownKeys ? &unknown : nullptr);
  if (!config) return config;
  // Given also when a check fails: a misspelt "segment" shows as an empty one.
  if (unknownKeys) {
    std::vector<std::string> lines = json::unknownKeyLines(unknown);
    unknownKeys->insert(unknownKeys->end(), lines.begin(), lines.end());
  }
  if (Status s = checkConfig(*config); !s) return s.error();
  return config;
}

}  // namespace busgw
}  // namespace quillmar
