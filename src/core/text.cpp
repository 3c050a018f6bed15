#include "core/text.h"

#include <fmt/format.h>

namespace quillmar {

std::string shortened(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  return fmt::format("{}... ({} bytes)", utf8Prefix(text, maxBytes), text.size());
}

}  // namespace quillmar
