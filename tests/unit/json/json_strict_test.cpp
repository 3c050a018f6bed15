/*
 * Pins down a strict JSON reader with GoogleTest: which texts it accepts, the exact wording of its
 * errors, and how number text becomes an int64, uint16 or float32. Parsing keeps a number as the
 * characters written, and a separate conversion decides range and rounding. The two steps are
 * therefore tested mostly apart: parse tests unwrap the Result through small helpers, while
 * conversion tests build a number Value by hand. The tests share no mutable state and depend on no
 * order.
 */
#include "json/json_strict.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>

namespace quillmar::json {
namespace {

using Kind = Value::Kind;

// A failed parse is recorded as a non-fatal failure and yields a default Value, so the calling
// test keeps running. Callers that index into members or elements should assert the size first.
Value parsed(std::string_view text) {
  Result<Value> result = parse(text);
  EXPECT_TRUE(result.ok()) << text << ": " << (result.ok() ? "" : result.error().message());
  return result.ok() ? std::move(result).value() : Value{};
}

// Text that parses gives the marker "<no error>", so an input accepted by mistake shows up as a
// plain string mismatch instead of a call to error() on a successful Result.
std::string parseErrorOf(std::string_view text) {
  Result<Value> result = parse(text);
  return result.ok() ? "<no error>" : result.error().message();
}

// Aggregate initialisation follows the field order of Value: kind, boolean, text, elements,
// members. The text skips the parser, so it must already be a valid JSON number.
Value number(std::string text) { return Value{Kind::number, false, std::move(text), {}, {}}; }

TEST(JsonParse, KeepsMembersInOrderWithDuplicatesAndRawNumbers) {
  Value v = parsed(R"( {"b": 1.50, "a": [true, null, "x\u00e9\n"], "b": -0, "o": {}} )");
  ASSERT_EQ(v.kind, Kind::object);
  // Fatal on a mismatch, because the indexing below would otherwise read past the end. Four
  // members means both "b" entries survive, at positions 0 and 2.
  ASSERT_EQ(v.members.size(), 4u);
  EXPECT_EQ(v.members[0].key, "b");
  EXPECT_EQ(v.members[0].value.text, "1.50");  // as written, not reformatted
  EXPECT_EQ(v.members[2].key, "b");
  EXPECT_EQ(v.members[2].value.text, "-0");
  EXPECT_EQ(v.members[3].value.kind, Kind::object);
  const Value& array = v.members[1].value;
  ASSERT_EQ(array.kind, Kind::array);
  ASSERT_EQ(array.elements.size(), 3u);
  EXPECT_EQ(array.elements[0].kind, Kind::boolean);
  EXPECT_TRUE(array.elements[0].boolean);
  EXPECT_EQ(array.elements[1].kind, Kind::null);
  EXPECT_EQ(array.elements[2].text, "x\xc3\xa9\n");
}

TEST(JsonParse, DecodesEscapesAndKeepsEmbeddedNul) {
  Value v = parsed(R"("a\u0000b\"\\\/\ud83d\ude00")");
  // The explicit length of 10 is needed because a constructor taking only the pointer would stop
  // at the NUL. It counts a, NUL, b, quote, backslash and slash, plus four UTF-8 bytes for
  // U+1F600, the code point that d83d and de00 combine to.
  EXPECT_EQ(v.text, std::string("a\0b\"\\/\xf0\x9f\x98\x80", 10));
}

TEST(JsonParse, SplitsLongStringsAndNumbersNowhere) {
  std::string longText(100000, 'x');
  std::string longNumber = "1" + std::string(5000, '0');
  Value v = parsed("[\"" + longText + "\\n\"," + longNumber + "]");
  EXPECT_EQ(v.elements[0].text, longText + "\n");
  EXPECT_EQ(v.elements[1].text, longNumber);
}

TEST(JsonParse, ScalarsAndNullAtTopLevel) {
  EXPECT_EQ(parsed("null").kind, Kind::null);
  EXPECT_EQ(parsed(" \t\r\n42 \n").text, "42");
  EXPECT_EQ(parsed("false").kind, Kind::boolean);
}

TEST(JsonParse, SyntaxErrorsNameTheCharacterAndWhatWasExpected) {
  struct Case {
    // Held as std::string because some inputs contain a NUL byte and are built with an explicit
    // length.
    std::string input;
    std::string message;
  };
  // The message depends on where the parser stands, not only on the character. In "01" the 0 is
  // already a complete number, so the 1 counts as text after the value. In "[1,]" the comma
  // demands another value, so the bracket is reported as a bad start of one. Input that merely
  // stops short gets the same end-of-input message whether it breaks off in a container, string or
  // literal.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {R"({"a": [1, 2)", "unexpected end of JSON input"},
      {R"({"a": "tex)", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\\xef' looking for beginning of value"},
      {"// note\n{}", "invalid character '/' looking for beginning of value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"{}\n\x01", "invalid character '\\x01' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"{x}", "invalid character 'x' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":1x})", "invalid character 'x' after object key:value pair"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1;2]", "invalid character ';' after array element"},
      // After a container closes, the one around it says what may follow.
      {R"([{"a":[]} 1])", "invalid character '1' after array element"},
      {R"({"a":[{}] "b":2})", "invalid character '\"' after object key:value pair"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"[1e+]", "invalid character ']' in exponent of numeric literal"},
      {R"({"a": tx})", "invalid character 'x' in literal true (expecting 'r')"},
      {"nulx", "invalid character 'x' in literal null (expecting 'l')"},
      {"[fals]", "invalid character ']' in literal false (expecting 'e')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {std::string("\"a\0\"", 4), "invalid character '\\x00' in string literal"},
      {std::string("{\0}", 3),
       "invalid character '\\x00' looking for beginning of object key string"},
      {"\"\\q\"", "invalid character 'q' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"\xff\"", "invalid UTF-8 byte '\\xff' in string literal"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 byte '\\xed' in string literal"},  // encoded surrogate
      {"\"\\udc00\"", "invalid surrogate pair in \\u escape in string literal"},
      {"\"\\ud800\"",
       "invalid character '\"' after a high surrogate escape in string literal "
       "(expecting a low surrogate)"},
      {"\"\\\\ud800\n\"", "invalid character '\\n' in string literal"},  // an escaped backslash
      {"['\\'']", "invalid character '\\'' looking for beginning of value"},
  };
  for (const Case& c : cases) EXPECT_EQ(parseErrorOf(c.input), c.message) << c.input;
}

TEST(JsonParse, ErrorTextNeverCarriesARawControlCharacter) {
  for (int c = 0; c < 0x20; ++c) {
    // Whitespace is legal between tokens, so "[\t]" is simply an empty array and has no error text
    // to examine.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    std::string message = parseErrorOf(std::string("[") + static_cast<char>(c) + "]");
    // The cast matters where char is signed: a byte of 0x80 or more would be negative and fail the
    // comparison.
    for (char m : message) EXPECT_GE(static_cast<unsigned char>(m), 0x20) << message;
  }
}

// The limit is inclusive: kMaxDepth levels parse and one more fails. The last input never closes
// its brackets, so getting the depth message instead of an end-of-input one shows that the limit
// is applied while containers open.
TEST(JsonParse, DepthIsBoundedWithoutExhaustingTheStack) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(kMaxDepth)).ok());
  EXPECT_EQ(parseErrorOf(nested(kMaxDepth + 1)), "exceeded max depth of 1000");
  // A megabyte of openers, as an untrusted payload might hold, fails early.
  EXPECT_EQ(parseErrorOf(std::string(1 << 20, '[')), "exceeded max depth of 1000");
}

TEST(JsonParse, LargeFlatDocumentParses) {
  std::string array = "[";
  for (int i = 0; i < 200000; ++i) array += "255,";
  // The final 0 follows the last comma, since a trailing comma is a syntax error. That makes
  // 200000 + 1 elements.
  array += "0]";
  EXPECT_EQ(parsed(array).elements.size(), 200001u);
}

TEST(JsonKeys, MatchExactlyOrIgnoringAsciiCase) {
  EXPECT_TRUE(keyMatches("sample_rate", "sample_rate"));
  EXPECT_TRUE(keyMatches("Sample_RATE", "sample_rate"));
  EXPECT_FALSE(keyMatches("samplerate", "sample_rate"));
  EXPECT_FALSE(keyMatches("sample_rate ", "sample_rate"));
  EXPECT_FALSE(keyMatches("sample\x7frate", "sample_rate"));  // '_' and DEL differ by 0x20
  // These are the UTF-8 forms of an upper and lower case accented e. Their second bytes, 0x89 and
  // 0xa9, also differ by just 0x20, so blindly masking that bit would match them.
  EXPECT_FALSE(keyMatches("\xc3\x89", "\xc3\xa9"));           // no folding beyond ASCII
}

TEST(JsonKinds, Names) {
  EXPECT_EQ(kindName(Kind::null), "null");
  EXPECT_EQ(kindName(Kind::boolean), "bool");
  EXPECT_EQ(kindName(Kind::number), "number");
  EXPECT_EQ(kindName(Kind::string), "string");
  EXPECT_EQ(kindName(Kind::array), "array");
  EXPECT_EQ(kindName(Kind::object), "object");
}

// Whether a number is whole is judged by its spelling, not its value: 1.0 and 1e2 are refused
// although both equal integers. The limits are tried exactly and one step beyond on each side.
TEST(JsonNumbers, Int64TakesWholeNumbersInRange) {
  struct Case {
    std::string text;
    bool ok;
    int64_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"1.0", false, 0},
      {"1e2", false, 0},
      {"1E2", false, 0},
  };
  for (const Case& c : cases) {
    Result<int64_t> r = toInt64(number(c.text));
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    // A failed Result holds no value to dereference, so the value column is ignored in rows that
    // expect failure.
    if (c.ok) {
      EXPECT_EQ(*r, c.value) << c.text;
    }
  }
  EXPECT_EQ(toInt64(number("1.5")).error().message(), "number 1.5 is not an integer");
  EXPECT_EQ(toInt64(number("99999999999999999999")).error().message(),
            "number 99999999999999999999 out of range");
}

TEST(JsonNumbers, Uint16Range) {
  EXPECT_EQ(*toUint16(number("0")), 0);
  EXPECT_EQ(*toUint16(number("65535")), 65535);
  EXPECT_EQ(toUint16(number("65536")).error().message(), "number 65536 out of range");
  // A negative number is a range error and must not wrap round to 65535.
  EXPECT_EQ(toUint16(number("-1")).error().message(), "number -1 out of range");
  EXPECT_FALSE(toUint16(number("1.0")).ok());
}

TEST(JsonNumbers, Float32RoundsOnceToNearest) {
  EXPECT_EQ(*toFloat32(number("0.001")), 0.001f);
  EXPECT_EQ(*toFloat32(number("1e2")), 100.0f);
  // Floats are 2 apart from 2^24 upwards, so 16777217 lies midway between 16777216 and 16777218.
  // The next case is midway between 16777218 and 16777220, and there the even significand is the
  // upper one.
  EXPECT_EQ(*toFloat32(number("16777217")), 16777216.0f);  // tie rounds to even
  EXPECT_EQ(*toFloat32(number("16777219")), 16777220.0f);
  // Just above the halfway point between 1 and the next float: rounds up. Going
  // through double first would round to the exact tie and then down to 1.
  EXPECT_EQ(*toFloat32(number("1.00000005960464477539062500000000001")),
            std::nextafter(1.0f, 2.0f));
  EXPECT_EQ(*toFloat32(number("1.000000059604644775390625")), 1.0f);  // exact tie: even
  // Checked through the sign bit because -0.0 == 0.0 is true, so an equality test would not notice
  // a lost sign.
  EXPECT_TRUE(std::signbit(*toFloat32(number("-0"))));
}

TEST(JsonNumbers, Float32LimitsFollowRounding) {
  EXPECT_EQ(*toFloat32(number("3.4028234663852886e38")), FLT_MAX);
  EXPECT_EQ(*toFloat32(number("-3.4028235e38")), -FLT_MAX);  // above FLT_MAX, rounds to it
  // Halfway between FLT_MAX and 2^128 rounds away: out of range.
  EXPECT_FALSE(toFloat32(number("3.40282356779733661637539395458142568448e38")).ok());
  // One unit in the last digit below the tie above, so it rounds down to FLT_MAX and stays in
  // range. The pair fixes the boundary at 2^128 - 2^103.
  EXPECT_TRUE(toFloat32(number("3.40282356779733661637539395458142568447e38")).ok());
  EXPECT_EQ(toFloat32(number("1e39")).error().message(), "number 1e39 out of range");
  EXPECT_FALSE(toFloat32(number("-1e39")).ok());
  // Tiny magnitudes are no error: they round to a subnormal or to zero.
  EXPECT_GT(*toFloat32(number("1e-40")), 0.0f);
  // The smallest float subnormal is about 1.4e-45, and 1e-50 is under half of that, so zero is
  // nearest. The next line reaches zero without an exponent, and the one after shows that the sign
  // survives.
  EXPECT_EQ(*toFloat32(number("1e-50")), 0.0f);
  EXPECT_EQ(*toFloat32(number("0.000000000000000000000000000000000000000000000000001")), 0.0f);
  EXPECT_TRUE(std::signbit(*toFloat32(number("-1e-50"))));
}

TEST(JsonNumbers, LongLiteralIsShortenedInMessages) {
  std::string digits(300, '9');
  std::string message = toInt64(number(digits)).error().message();
  // Only the first 40 of the 300 digits are quoted, followed by dots, which keeps a huge literal
  // from flooding the message.
  EXPECT_EQ(message, "number " + std::string(40, '9') + "... out of range");
}

TEST(JsonNumbers, WorkOnParsedNumbers) {
  // 1e400 is valid JSON and parses, because the parser stores only its text. The range failure
  // appears when it is converted.
  Value v = parsed("[65535, 1e400, 0.25]");
  EXPECT_EQ(*toUint16(v.elements[0]), 65535);
  EXPECT_FALSE(toFloat32(v.elements[1]).ok());
  EXPECT_EQ(*toFloat32(v.elements[2]), 0.25f);
}

TEST(JsonQuoteChar, EscapesWhatIsNotPrintable) {
  EXPECT_EQ(quoteChar('x'), "'x'");
  // The single quote is escaped because it also delimits the result. A double quote needs no
  // escape here, and the syntax error table expects it bare.
  EXPECT_EQ(quoteChar('\''), "'\\''");
  EXPECT_EQ(quoteChar('\n'), "'\\n'");
  EXPECT_EQ(quoteChar(0), "'\\x00'");
  EXPECT_EQ(quoteChar(0x7f), "'\\x7f'");
  // Bytes above 0x7f are shown in hex one at a time, so a lone piece of a UTF-8 sequence still
  // gives plain ASCII output.
  EXPECT_EQ(quoteChar(0xc3), "'\\xc3'");
}

}  // namespace
}  // namespace quillmar::json
