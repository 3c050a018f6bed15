#include "exchange/reading_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <regex>

namespace quillmar {
namespace {

TEST(ReadingLine, MatchesTheDocumentedLayout) {
  EXPECT_EQ(formatReadingLine("14:03:07", "meter-1", {"L1 Voltage", 230.0f, "V"}),
            "[14:03:07] meter-1               L1 Voltage                          230.000 V\n");
  // An empty unit leaves the blank before the line feed.
  std::string line = formatReadingLine("14:03:07", "meter-1", {"L1 Power Factor", 0.98f, ""});
  EXPECT_EQ(line.size(), 78u);
  EXPECT_TRUE(line.ends_with("     0.980 \n")) << line;
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(ReadingLine, PadsByCodePointsAndNeverCuts) {
  struct Case {
    const char* device;
    const char* name;
    size_t codePointsBeforeUnit;  // including the blank before the unit
  };
  const Case cases[] = {
      {"Zähler-1", "Spannung L1 (Außenleiter)", 77},  // two-byte characters
      {"電表一號", "有功功率", 77},                   // three bytes, two columns wide
      {"meter-🔌", "Leistung ⚡", 77},                  // four-byte code points
      {"a-device-name-of-25-chars", "L1 Voltage", 82},
      {"meter-1", "a reading name that is much longer than 32", 87},
      {"", "", 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    std::string line = formatReadingLine("00:00:00", c.device, {c.name, 1.0f, "kWh"});
    ASSERT_TRUE(line.ends_with(" kWh\n"));
    EXPECT_EQ(codePoints(line) - 4, c.codePointsBeforeUnit) << line;
    EXPECT_NE(line.find(c.device), std::string::npos);
    EXPECT_NE(line.find(c.name), std::string::npos);
  }
}

TEST(ReadingLine, ValueField) {
  struct Case {
    double value;
    const char* field;
  };
  const Case cases[] = {
      {230.0f, "   230.000"},
      {0.0625f, "     0.062"},  // a tie: the even digit
      {0.1875f, "     0.188"},
      {2.0625f, "     2.062"},
      {1.0005f, "     1.000"},  // the float is 1.000499964...
      {1.50000012f, "     1.500"},
      {-1.5f, "    -1.500"},
      {-0.0f, "    -0.000"},
      {-0.0001f, "    -0.000"},
      {std::numeric_limits<float>::denorm_min(), "     0.000"},
      {1e10f, "10000000000.000"},  // wider than the field, never cut
      {std::numeric_limits<float>::max(), "340282346638528859811704183484516925440.000"},
      {0.0625, "     0.062"},  // a double's tie
      {-1e20, "-100000000000000000000.000"},
      {NAN, "       NaN"},
      {-NAN, "       NaN"},
      {INFINITY, "      +Inf"},
      {-INFINITY, "      -Inf"},
  };
  const std::string prefix =
      "[00:00:00] " + std::string(20, 'd') + "  " + std::string(32, 'n') + " ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    std::string line =
        formatReadingLine("00:00:00", std::string(20, 'd'), {std::string(32, 'n'), c.value, "u"});
    EXPECT_EQ(line, prefix + c.field + " u\n");
  }
  // The widest double, all 309 digits of it.
  char widest[400];
  std::snprintf(widest, sizeof widest, "%.3f", std::numeric_limits<double>::max());
  EXPECT_EQ(formatReadingLine("00:00:00", std::string(20, 'd'),
                              {std::string(32, 'n'), std::numeric_limits<double>::max(), "u"}),
            prefix + widest + " u\n");
}

TEST(LocalTimeOfDay, IsTwoDigitFields) {
  EXPECT_TRUE(
      std::regex_match(localTimeOfDay(), std::regex("([01][0-9]|2[0-3]):[0-5][0-9]:[0-6][0-9]")));
}

}  // namespace
}  // namespace quillmar
