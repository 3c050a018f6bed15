#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmar {
namespace {

TEST(Utf8, WellFormedSequencesOnly) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ASCII", true},
      {"\xc3\xa9", true},              // U+00E9
      {"\xe2\x82\xac", true},          // U+20AC
      {"\xf0\x9f\x94\x8c", true},      // U+1F50C
      {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF, the last code point
      {"\xf4\x90\x80\x80", false},     // past U+10FFFF
      {"\xf5\x80\x80\x80", false},     // a lead byte no sequence has
      {"\xed\xa0\x80", false},         // a surrogate
      {"\xc0\xaf", false},             // overlong '/'
      {"\xe0\x80\xaf", false},         // overlong '/'
      {"\xf0\x82\x82\xac", false},     // overlong U+20AC
      {"\x80", false},                 // a stray continuation byte
      {"\xc3", false},                 // cut short
      {"\xe2\x82", false},             // cut short
      {"\xc3\x28", false},             // no continuation byte
      {std::string("a\0b", 3), true},  // U+0000 is well-formed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
  }
}

TEST(Shortened, CutsOnACharacterBoundaryAndGivesTheFullLength) {
  struct Case {
    std::string text;
    std::size_t maxBytes;
    std::string shown;
  };
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd... (5 bytes)"},
      {"abc\xc3\xa9", 4, "abc... (5 bytes)"},                       // U+00E9 would be cut in two
      {"ab\xe2\x82\xac!", 4, "ab... (6 bytes)"},                    // so would U+20AC
      {"a\xf0\x9f\x94\x8c!", 5, "a\xf0\x9f\x94\x8c... (6 bytes)"},  // U+1F50C fits whole
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shortened(c.text, c.maxBytes), c.shown) << testing::PrintToString(c.text);
  }
  EXPECT_EQ(shortened(std::string(101, 'x')), std::string(100, 'x') + "... (101 bytes)");
}

}  // namespace
}  // namespace quillmar
