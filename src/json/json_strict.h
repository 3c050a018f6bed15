#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

// A strict JSON reader shared by the configuration file and the gateway's
// envelopes. It keeps what a typed decoder needs and a DOM would lose: every
// member of an object in document order (duplicates included), keys exactly as
// written, and the raw text of every number, so that each field can apply its
// own range rules and round exactly once.
namespace quillmar::json {

struct Member;

struct Value {
  enum class Kind { null, boolean, number, string, array, object };

  Kind kind = Kind::null;
  bool boolean = false;
  // For a string: the decoded text. For a number: the number as written.
  std::string text;
  std::vector<Value> elements;  // array elements, in order
  std::vector<Member> members;  // object members, in document order, duplicates kept
};

struct Member {
  std::string key;
  Value value;
};

// Nesting deeper than this is rejected, which bounds the parser's recursion
// and the depth of the tree it builds.
inline constexpr std::size_t kMaxDepth = 1000;

// Parses exactly one JSON value (RFC 8259), optionally surrounded by JSON
// whitespace. Comments, trailing commas, a byte-order mark, invalid UTF-8 and
// anything after the value are errors. Empty or truncated input gives
// "unexpected end of JSON input"; other syntax errors name the offending
// character (escaped when it is not printable ASCII) and what was expected,
// e.g. "invalid character 'x' looking for beginning of value".
Result<Value> parse(std::string_view input);

// The events of one document in document order, for readers that keep only
// the part they need instead of the whole tree. Keys, strings and numbers
// arrive whole; a number as its text exactly as written.
class Events {
 public:
  virtual ~Events() = default;
  virtual void arrayBegin() = 0;
  virtual void arrayEnd() = 0;
  virtual void objectBegin() = 0;
  virtual void objectEnd() = 0;
  virtual void key(std::string_view name) = 0;
  virtual void string(std::string_view text) = 0;
  virtual void number(std::string_view text) = 0;
  // A number written as an integer (no fraction, no exponent) within the
  // int64 range, with its value: what a reader of integers would otherwise
  // convert from the text again. By default, number(text).
  virtual void integer(int64_t value, std::string_view text) {
    (void)value;
    number(text);
  }
  virtual void boolean(bool value) = 0;
  virtual void null() = 0;
};

// Reads `input` by the rules of parse() and reports its events as they are
// read. A syntax error ends the reading with the same error parse() gives;
// the events before it have been reported.
Status parseEvents(std::string_view input, Events& events);

// "null", "bool", "number", "string", "array" or "object".
std::string_view kindName(Value::Kind kind);

// True when `key` equals `name` exactly or apart from the case of ASCII letters.
// A decoder that wants "exact match first" also checks for an exact member.
bool keyMatches(std::string_view key, std::string_view name);

// Number conversions from the raw text of a number value. Errors say why, e.g.
// "number 1.5 is not an integer", "number 70000 out of range".
Result<int64_t> toInt64(const Value& number);
Result<uint16_t> toUint16(const Value& number);
// The nearest float; an error when the number rounds beyond the float range.
Result<float> toFloat32(const Value& number);
Result<double> toFloat64(const Value& number);

// The number's text as it may appear in an error message: cut short with "..."
// when it is very long, so a huge literal cannot flood a log line.
std::string numberForMessage(const Value& number);

// One byte as it appears in a message, in single quotes: 'x', '\n', '\x00'.
std::string quoteChar(unsigned char c);

}  // namespace quillmar::json
