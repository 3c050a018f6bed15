#include "influx/line_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quillmar {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

constexpr int64_t kNewYear2026 = 1767225600000000000;

system_clock::time_point at(int64_t nanos) { return system_clock::time_point(nanoseconds(nanos)); }

TEST(EncodeLine, WritesTheExampleMeterPoint) {
  InfluxPoint point("Main Meter", at(kNewYear2026));
  point.SetField("L1 Voltage", 230.1f);
  point.SetField("L1 Current", 5.2f);

  Result<std::string> line = encodeLine(point);

  ASSERT_TRUE(line.ok()) << line.error().message();
  EXPECT_EQ(*line,
            "Main\\ Meter L1\\ Voltage=230.10000610351562,L1\\ Current=5.199999809265137 "
            "1767225600000000000\n");
}

struct ValueCase {
  float value;
  const char* text;
};

class EncodeValue : public ::testing::TestWithParam<ValueCase> {};

// Values are widened to double and written with the shortest digits that read
// back as that double, in plain decimal at every magnitude.
TEST_P(EncodeValue, WritesShortestPlainDecimal) {
  InfluxPoint point("m", at(1));
  point.SetField("f", GetParam().value);

  Result<std::string> line = encodeLine(point);

  ASSERT_TRUE(line.ok()) << line.error().message();
  EXPECT_EQ(*line, std::string("m f=") + GetParam().text + " 1\n");
}

INSTANTIATE_TEST_SUITE_P(
    Values, EncodeValue,
    ::testing::Values(ValueCase{50.0f, "50"}, ValueCase{1.25f, "1.25"}, ValueCase{0.0f, "0"},
                      ValueCase{-0.5f, "-0.5"}, ValueCase{230.1f, "230.10000610351562"},
                      ValueCase{5.2f, "5.199999809265137"},
                      ValueCase{1e21f, "1000000020040877300000"},
                      ValueCase{1e-7f, "0.00000010000000116860974"},
                      ValueCase{std::numeric_limits<float>::max(),
                                "340282346638528860000000000000000000000"},
                      ValueCase{std::numeric_limits<float>::denorm_min(),
                                "0.00000000000000000000000000000000000000000000140129846432481"
                                "7"}));

TEST(EncodeLine, EscapesMeasurementAndKeys) {
  InfluxPoint point("a b,c=d\te\nf\fg\rh", at(7));
  point.SetField("k=1 x,y", 1.0f);
  point.SetField("back\\slash", 2.0f);

  Result<std::string> line = encodeLine(point);

  ASSERT_TRUE(line.ok()) << line.error().message();
  // '=' stays as it is in the measurement but is escaped in a key; a backslash
  // is never escaped.
  EXPECT_EQ(*line, "a\\ b\\,c=d\\te\\nf\\fg\\rh k\\=1\\ x\\,y=1,back\\slash=2 7\n");
}

TEST(EncodeLine, EndsAfterTheFieldsWithoutTimestamp) {
  InfluxPoint point("m");
  point.SetField("f", 1.5f);
  EXPECT_EQ(encodeLine(point).value(), "m f=1.5\n");
}

struct InvalidCase {
  const char* label;
  std::string measurement;
  std::vector<std::pair<std::string, float>> fields;
  const char* error;
};

class EncodeInvalid : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(EncodeInvalid, FailsTheWholeLine) {
  const InvalidCase& c = GetParam();
  InfluxPoint point(c.measurement, at(1));
  for (const auto& [key, value] : c.fields) point.SetField(key, value);

  Result<std::string> line = encodeLine(point);

  ASSERT_FALSE(line.ok()) << *line;
  EXPECT_EQ(line.error().message(), c.error);
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeInvalid,
    ::testing::Values(InvalidCase{"EmptyName", "", {{"f", 1}}, "invalid name"},
                      InvalidCase{"EmptyNameWithoutFields", "", {}, "invalid name"},
                      InvalidCase{"NoFields", "m", {}, "no serializable fields"},
                      InvalidCase{"EmptyKey", "m", {{"a", 1}, {"", 2}}, "invalid field key"},
                      InvalidCase{"BlankKey", "m", {{" ", 1}}, "invalid field key"},
                      InvalidCase{"CommaKey", "m", {{",", 1}}, "invalid field key"},
                      InvalidCase{"EqualsKey", "m", {{"=", 1}}, "invalid field key"},
                      InvalidCase{"TabKey", "m", {{"\t", 1}}, "invalid field key"},
                      InvalidCase{"BackslashPairKey", "m", {{"\\x", 1}}, "invalid field key"},
                      InvalidCase{
                          "NaNAmongGoodFields", "m", {{"a", 1}, {"b", kNaN}, {"c", 3}}, "is NaN"},
                      InvalidCase{"PlusInfinity", "m", {{"a", kInf}}, "is Inf"},
                      InvalidCase{"MinusInfinity", "m", {{"a", -kInf}}, "is Inf"},
                      InvalidCase{"FirstBadFieldWins", "m", {{"a", kInf}, {"", kNaN}}, "is Inf"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(EncodeLine, AcceptsKeysThatOnlyLookLikeInvalidOnes) {
  InfluxPoint point("m", at(1));
  point.SetField("\\", 1.0f);    // one byte: a lone backslash
  point.SetField("  ", 2.0f);    // escapes to four bytes
  point.SetField("\\ab", 3.0f);  // three bytes
  EXPECT_EQ(encodeLine(point).value(), "m \\=1,\\ \\ =2,\\ab=3 1\n");
}

TEST(SetField, ReplacesInPlaceAndAppendsNewKeys) {
  InfluxPoint point("m", at(1));
  point.SetField("a", 1.0f);
  point.SetField("b", 2.0f);
  point.SetField("a", 3.0f);
  point.SetField("A", 4.0f);  // keys compare byte for byte

  EXPECT_EQ(encodeLine(point).value(), "m a=3,b=2,A=4 1\n");
}

// Many keys, some the start of others or with bytes above 0x7F, set in one
// order and set again in others: each key keeps its first place and its last
// value, as a plain search of the fields in order would have it.
TEST(SetField, KeepsFirstPlacesAndLastValuesAcrossManyKeys) {
  std::vector<std::string> keys = {"", "a", "ab", "a\xff", "b", "\x80", "A", "a b", "ab\x01"};
  for (int i = 0; i < 200; ++i) keys.push_back("r" + std::to_string(i * 7919 % 200));
  std::vector<InfluxPoint::Field> expected;
  InfluxPoint point("m");
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::string& key = keys[(i * (2 * round + 1) + round) % keys.size()];
      const float value = static_cast<float>(round * 1000 + i);
      point.SetField(key, value);
      auto known = std::find_if(expected.begin(), expected.end(),
                                [&](const auto& field) { return field.first == key; });
      if (known != expected.end()) {
        known->second = value;
      } else {
        expected.emplace_back(key, value);
      }
    }
  }
  EXPECT_EQ(point.fields(), expected);
}

TEST(InfluxPoint, KeepsNanosecondsAndTimesBefore1970) {
  InfluxPoint point("m", at(-1'500'000'001));
  point.SetField("f", 1.0f);
  EXPECT_EQ(encodeLine(point).value(), "m f=1 -1500000001\n");
}

}  // namespace
}  // namespace quillmar
