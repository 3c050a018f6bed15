// Feeds arbitrary bytes to the strict JSON reader and the configuration
// decoder: neither may crash, hang or leak on any input, and an error text may
// never carry a raw control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "app/config_checks.h"
#include "json/json_strict.h"

namespace {

void checkPrintable(const quillmar::Error& error) {
  for (char c : error.message()) {
    if (static_cast<unsigned char>(c) < 0x20) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  quillmar::Result<quillmar::json::Value> value = quillmar::json::parse(input);
  if (value.ok()) {
    if (value->kind == quillmar::json::Value::Kind::number) {
      (void)quillmar::json::toInt64(*value);
      (void)quillmar::json::toUint16(*value);
      (void)quillmar::json::toFloat32(*value);
    }
  } else {
    checkPrintable(value.error());
  }
  std::vector<std::string> unknownKeys;
  quillmar::Result<quillmar::Config> config = quillmar::decodeConfig(input, &unknownKeys);
  // Whatever the keys, the lines about them are lines.
  for (const std::string& line : unknownKeys) {
    if (!line.starts_with("config: unknown key \"") && !line.starts_with("config: ... and ")) {
      std::abort();
    }
  }
  if (config.ok()) (void)quillmar::checkDevices(config->Devices, config->TopicPrefix);
  if (!config.ok()) {
    checkPrintable(config.error());
    // A syntax error from the reader must be the decoder's error too.
    if (!value.ok() && config.error().message() != value.error().message()) std::abort();
  }
  return 0;
}
