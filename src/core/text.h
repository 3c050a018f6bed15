#pragma once

// Small text helpers shared by the modules. Letter case is ASCII only, for
// protocol tokens (schemes, host names, header names, media types, JSON keys):
// never locale-dependent, and bytes past 0x7f stay as they are.

#include <algorithm>
#include <cstddef>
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

// The longest start of `text` of at most `maxBytes` bytes that does not cut a
// UTF-8 sequence in two, for texts from outside that are shown shortened.
inline std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes) {
  std::size_t cut = std::min(text.size(), maxBytes);
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return text.substr(0, cut);
}

}  // namespace quillmar
