#pragma once

// Small text helpers shared by the modules. Letter case is ASCII only, for
// protocol tokens (schemes, host names, header names, media types, JSON keys):
// never locale-dependent, and bytes past 0x7f stay as they are.

#include <algorithm>
#include <array>
#include <chrono>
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

// `text` without the spaces and tabs around it, as header values and
// parameters are written.
inline std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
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

// "1.5s", "4m10s", "2h0m5s": how long something lasted, to the tenth of a
// second under a minute.
std::string durationText(std::chrono::steady_clock::duration duration);

// Text from outside cut to at most `maxBytes` bytes, on a UTF-8 sequence
// boundary, with its full length, so that a log line stays short.
std::string shortened(std::string_view text, std::size_t maxBytes = 100);

// The length (1 to 4) of the well-formed UTF-8 sequence at `text[i]`, with its
// code point in `rune`; 0 when the bytes there are not one: a stray
// continuation byte, a sequence cut short, an overlong form, a surrogate or a
// code point past U+10FFFF.
inline std::size_t decodeUtf8(std::string_view text, std::size_t i, char32_t& rune) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    rune = lead;
    return 1;
  }
  const std::size_t length = lead < 0xc2   ? 0
                             : lead < 0xe0 ? 2
                             : lead < 0xf0 ? 3
                             : lead < 0xf5 ? 4
                                           : 0;
  if (length == 0 || i + length > text.size()) return 0;
  char32_t value = lead & (0x7f >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xc0) != 0x80) return 0;
    value = (value << 6) | (byte(k) & 0x3f);
  }
  constexpr std::array<char32_t, 5> smallest{0, 0, 0x80, 0x800, 0x10000};
  if (value < smallest[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
    return 0;
  }
  rune = value;
  return length;
}

inline bool isValidUtf8(std::string_view text) {
  char32_t rune = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = decodeUtf8(text, i, rune);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace quillmar
