// Feeds arbitrary server answers, names and NO_PROXY lists to the InfluxDB
// writer's decoders: nothing may crash, and every failed answer has a text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "influx/error.h"
#include "influx/line_protocol.h"
#include "influx/proxy.h"

namespace {

// Splits the input at NUL bytes into up to `count` parts; missing parts are empty.
template <size_t count>
std::array<std::string_view, count> parts(std::string_view input) {
  std::array<std::string_view, count> out{};
  for (size_t i = 0; i < count; ++i) {
    const size_t end = i + 1 == count ? input.size() : input.find('\0');
    out[i] = input.substr(0, end);
    input = end >= input.size() ? std::string_view() : input.substr(end + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto [status, contentType, errorHeader, body] = parts<4>(input);

  quillmar::HttpAnswer answer;
  answer.statusCode = status.empty() ? 500 : 400 + static_cast<unsigned char>(status[0]) % 200;
  answer.statusText = std::string(status);
  answer.headers = {{"Content-Type", std::string(contentType)},
                    {"X-Influxdb-Error", std::string(errorHeader)}};
  answer.body = std::string(body);
  answer.bodyCut = !status.empty() && (status[0] & 1) != 0;
  const quillmar::InfluxError error = quillmar::makeInfluxError(answer);
  const std::string text = error.text();
  if (text.empty() && !error.cause) __builtin_trap();
  // Whatever the server sends, the text that reaches the log stays short.
  if (text.size() > quillmar::kShownErrorText + 64) __builtin_trap();

  quillmar::InfluxPoint point{std::string(status)};
  point.SetField(contentType, static_cast<float>(body.size()) / 3.0f);
  (void)quillmar::encodeLine(point);

  const std::string noProxy(errorHeader);
  const quillmar::EnvLookup env = [&noProxy](const char* name) -> const char* {
    return std::string_view(name) == "NO_PROXY" ? noProxy.c_str() : "http://proxy:3128";
  };
  (void)quillmar::httpProxyFor(body, 8086, env);
  return 0;
}
