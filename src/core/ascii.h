#pragma once

// Letter case of ASCII text, for protocol tokens (schemes, host names, header
// names, media types): never locale-dependent, and bytes past 0x7f stay as they are.

#include <algorithm>
#include <string>
#include <string_view>

namespace quillmar {

inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

inline std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), asciiLower);
  return out;
}

inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

}  // namespace quillmar
