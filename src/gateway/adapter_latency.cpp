#include "gateway/adapter_latency.h"

#include <charconv>
#include <filesystem>

#include "core/file_io.h"

namespace quillmar::busgw {
namespace {

// A latency timer is at most 255 ms; the file holds a short decimal number.
constexpr std::size_t kMaxLatencyFileBytes = 32;

}  // namespace

std::chrono::milliseconds adapterLatency(const std::string& device, const std::string& sysRoot) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(device, error);
  if (error) return std::chrono::milliseconds(0);
  std::string file =
      sysRoot + "/class/tty/" + resolved.filename().string() + "/device/latency_timer";
  Result<std::string> text = readWholeFile(file, kMaxLatencyFileBytes);
  if (!text) return std::chrono::milliseconds(0);
  unsigned millis = 0;
  const char* end = text->data() + text->size();
  auto [stop, ec] = std::from_chars(text->data(), end, millis);
  if (ec != std::errc{} || (stop != end && *stop != '\n')) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(millis);
}

}  // namespace quillmar::busgw
