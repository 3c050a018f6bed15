#include "core/text.h"

#include <fmt/format.h>

namespace quillmar {

std::string shortened(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  return fmt::format("{}... ({} bytes)", utf8Prefix(text, maxBytes), text.size());
}

std::string durationText(std::chrono::steady_clock::duration duration) {
  using namespace std::chrono;
  const auto tenths = duration_cast<milliseconds>(duration).count() / 100;
  if (tenths < 600) return fmt::format("{}.{}s", tenths / 10, tenths % 10);
  const auto seconds = tenths / 10;
  if (seconds < 3600) return fmt::format("{}m{}s", seconds / 60, seconds % 60);
  return fmt::format("{}h{}m{}s", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

}  // namespace quillmar
