#include "json/json_strict.h"

#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/text.h"

namespace quillmar::json {
namespace {

using boost::json::error_code;
using boost::json::string_view;

// Where the builder stands between two events; used only to explain a syntax
// error in terms of what was expected at the offending character.
enum class Phase {
  documentStart,  // nothing read yet
  arrayOpen,      // just after '['
  objectOpen,     // just after '{'
  afterKey,       // an object key was read
  afterMember,    // a key:value pair was read
  afterElement,   // an array element was read
  afterDocument,  // the top-level value is complete
};

// Turns Boost.JSON's SAX calls into whole events for an Events receiver, and
// keeps track of what was expected next, which explains a syntax error.
class EventReader {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  explicit EventReader(Events& events) : events_(events) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code&) {
    events_.arrayBegin();
    open(true);
    phase_ = Phase::arrayOpen;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    close();
    events_.arrayEnd();
    valueDone();
    return true;
  }
  bool on_object_begin(error_code&) {
    events_.objectBegin();
    open(false);
    phase_ = Phase::objectOpen;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    close();
    events_.objectEnd();
    valueDone();
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    pending_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    events_.string(whole(s));
    valueDone();
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    pending_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    events_.key(whole(s));
    phase_ = Phase::afterKey;
    return true;
  }

  bool on_number_part(string_view s, error_code&) {
    pending_.append(s.data(), s.size());
    return true;
  }
  // The raw text is passed on: converting it later with std::from_chars
  // rounds exactly once, to the field's own type.
  bool on_int64(int64_t value, string_view s, error_code&) {
    events_.integer(value, whole(s));
    valueDone();
    return true;
  }
  bool on_uint64(uint64_t, string_view s, error_code&) { return number(s); }
  bool on_double(double, string_view s, error_code&) { return number(s); }

  bool on_bool(bool b, error_code&) {
    events_.boolean(b);
    valueDone();
    return true;
  }
  bool on_null(error_code&) {
    events_.null();
    valueDone();
    return true;
  }

  // Comments are disabled in the parse options; these are never called.
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  Phase phase() const { return phase_; }

 private:
  bool number(string_view s) {
    events_.number(whole(s));
    valueDone();
    return true;
  }

  // The last piece of a key, string or number, joined to the earlier ones
  // when the parser delivered it in parts.
  std::string_view whole(string_view last) {
    if (pending_.empty()) return std::string_view(last.data(), last.size());
    pending_.append(last.data(), last.size());
    wholeText_.swap(pending_);
    pending_.clear();
    return wholeText_;
  }

  void open(bool array) {
    openArrays_.push_back(array);
    innerIsArray_ = array;
  }
  void close() {
    openArrays_.pop_back();
    innerIsArray_ = !openArrays_.empty() && openArrays_.back();
  }

  // Called after every value: kept to a test of two plain members.
  void valueDone() {
    if (openArrays_.empty()) {
      phase_ = Phase::afterDocument;
    } else if (innerIsArray_) {
      phase_ = Phase::afterElement;
    } else {
      phase_ = Phase::afterMember;
    }
  }

  Events& events_;
  std::vector<bool> openArrays_;  // per open container: true for an array
  bool innerIsArray_ = false;     // openArrays_.back(), read without its bit arithmetic
  std::string pending_;
  std::string wholeText_;
  Phase phase_ = Phase::documentStart;
};

// Builds the Value tree from the events with an explicit stack of open
// containers, so nothing here recurses.
class TreeBuilder : public Events {
 public:
  void arrayBegin() override { open(Value::Kind::array); }
  void arrayEnd() override { open_.pop_back(); }
  void objectBegin() override { open(Value::Kind::object); }
  void objectEnd() override { open_.pop_back(); }
  void key(std::string_view name) override {
    open_.back()->members.push_back(Member{std::string(name), Value{}});
  }
  void string(std::string_view text) override { leaf(Value::Kind::string).text = text; }
  void number(std::string_view text) override { leaf(Value::Kind::number).text = text; }
  void boolean(bool value) override { leaf(Value::Kind::boolean).boolean = value; }
  void null() override { leaf(Value::Kind::null); }

  Value takeRoot() { return std::move(root_); }

 private:
  void open(Value::Kind kind) { open_.push_back(&leaf(kind)); }

  Value& leaf(Value::Kind kind) {
    Value& slot = nextSlot();
    slot.kind = kind;
    return slot;
  }

  // The place the next value goes. A parent's vector only grows while it is
  // the innermost open container, so the pointers in open_ stay valid.
  Value& nextSlot() {
    if (open_.empty()) return root_;
    Value& parent = *open_.back();
    if (parent.kind == Value::Kind::array) return parent.elements.emplace_back();
    return parent.members.back().value;
  }

  Value root_;
  std::vector<Value*> open_;
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '+' || c == '.';
}

// Where the offending position lies relative to a string: the input before
// it was accepted by the parser, so quotes outside strings only open strings.
enum class StringSpot { outside, literal, escapeCode, unicodeEscape, afterHighSurrogate };

bool isHighSurrogateEscape(std::string_view sixChars) {
  if (sixChars.size() != 6 || sixChars[0] != '\\' || sixChars[1] != 'u') return false;
  char a = static_cast<char>(sixChars[2] | 0x20), b = static_cast<char>(sixChars[3] | 0x20);
  return a == 'd' && (b == '8' || b == '9' || b == 'a' || b == 'b');
}

StringSpot stringSpotAt(std::string_view input, std::size_t pos) {
  bool inString = false;
  std::size_t highSurrogateEnd = 0;  // just past the last high-surrogate escape
  std::size_t i = 0;
  while (i < pos) {
    char c = input[i];
    if (!inString) {
      inString = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      ++i;
    } else if (c == '\\') {
      if (i + 1 == pos) return StringSpot::escapeCode;
      if (input[i + 1] != 'u') {
        i += 2;
        continue;
      }
      if (pos <= i + 5) return StringSpot::unicodeEscape;
      if (isHighSurrogateEscape(input.substr(i, 6))) highSurrogateEnd = i + 6;
      i += 6;
    } else {
      ++i;
    }
  }
  if (!inString) return StringSpot::outside;
  if (highSurrogateEnd == pos) return StringSpot::afterHighSurrogate;
  return StringSpot::literal;
}

std::string numberMessage(std::string_view token, const std::string& found) {
  if (token.back() == '.') return found + " after decimal point in numeric literal";
  if (token.find_first_of("eE") != std::string_view::npos) {
    return found + " in exponent of numeric literal";
  }
  return found + " in numeric literal";
}

// A value was expected at the token that starts at `start`; the parser
// stopped at `pos` (the start of a misspelt literal, or inside a number).
std::string valueMessage(std::string_view input, std::size_t start, std::size_t pos) {
  char first = input[start];
  if (first == '-' || (first >= '0' && first <= '9')) {
    return numberMessage(input.substr(start, pos - start),
                         "invalid character " + quoteChar(static_cast<unsigned char>(input[pos])));
  }
  for (std::string_view literal : {"true", "false", "null"}) {
    if (literal.front() != first) continue;
    std::size_t k = 1;
    while (k < literal.size() && start + k < input.size() && input[start + k] == literal[k]) ++k;
    if (k == literal.size()) break;
    if (start + k >= input.size()) return "unexpected end of JSON input";
    return fmt::format("invalid character {} in literal {} (expecting {})",
                       quoteChar(static_cast<unsigned char>(input[start + k])), literal,
                       quoteChar(static_cast<unsigned char>(literal[k])));
  }
  return "invalid character " + quoteChar(static_cast<unsigned char>(input[pos])) +
         " looking for beginning of value";
}

char previousNonSpace(std::string_view input, std::size_t pos) {
  while (pos > 0 && isJsonSpace(input[pos - 1])) --pos;
  return pos == 0 ? '\0' : input[pos - 1];
}

std::string syntaxMessage(std::string_view input, std::size_t pos, Phase phase) {
  unsigned char offending = static_cast<unsigned char>(input[pos]);
  std::string found = "invalid character " + quoteChar(offending);
  switch (stringSpotAt(input, pos)) {
    case StringSpot::outside:
      break;
    case StringSpot::literal:
      if (offending >= 0x80) {
        return "invalid UTF-8 byte " + quoteChar(offending) + " in string literal";
      }
      return found + " in string literal";
    case StringSpot::escapeCode:
      return found + " in string escape code";
    case StringSpot::unicodeEscape:
      return found + " in \\u hexadecimal character escape";
    case StringSpot::afterHighSurrogate:
      return found + " after a high surrogate escape in string literal (expecting a low surrogate)";
  }

  // The parser may stop inside a number or literal; what came before that
  // token tells which kind of thing was expected.
  std::size_t tokenStart = pos;
  while (tokenStart > 0 && isTokenChar(input[tokenStart - 1])) --tokenStart;
  char before = previousNonSpace(input, tokenStart);
  switch (phase) {
    case Phase::documentStart:
    case Phase::arrayOpen:
      break;
    case Phase::objectOpen:
      return found + " looking for beginning of object key string";
    case Phase::afterKey:
      if (before != ':') return found + " after object key";
      break;
    case Phase::afterMember:
      if (before == ',') return found + " looking for beginning of object key string";
      return found + " after object key:value pair";
    case Phase::afterElement:
      if (before != ',') return found + " after array element";
      break;
    case Phase::afterDocument:
      return found + " after top-level value";
  }
  return valueMessage(input, tokenStart, pos);
}

Error parseError(std::string_view input, std::size_t pos, const error_code& ec, Phase phase) {
  using boost::json::error;
  if (ec == error::incomplete || pos >= input.size()) return Error("unexpected end of JSON input");
  if (ec == error::too_deep) return Error(fmt::format("exceeded max depth of {}", kMaxDepth));
  if (ec == error::exponent_overflow) return Error("number exponent out of range");
  if (ec == error::illegal_leading_surrogate || ec == error::illegal_trailing_surrogate) {
    return Error("invalid surrogate pair in \\u escape in string literal");
  }
  return Error(syntaxMessage(input, pos, phase));
}

bool isWholeNumber(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
}

// Decides whether a number that does not fit a float is too big or too small:
// the power of ten of its first significant digit, from the digits and the
// exponent, is positive for every overflow and very negative for underflow.
bool magnitudeAboveOne(std::string_view text) {
  std::size_t i = text.front() == '-' ? 1 : 0;
  int64_t power = 0;
  bool seenPoint = false, seenDigit = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      seenPoint = true;
    } else if (!seenDigit && text[i] == '0') {
      if (seenPoint) --power;
    } else {
      seenDigit = true;
      if (!seenPoint) ++power;
    }
  }
  int64_t exponent = 0;
  if (i < text.size()) {
    std::string_view digits = text.substr(i + 1);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // The parser rejects exponents beyond the int range, so this fits.
    std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
  }
  return power + exponent > 0;
}

}  // namespace

Status parseEvents(std::string_view input, Events& events) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::json::basic_parser<EventReader> parser(options, events);
  error_code ec;
  std::size_t consumed = parser.write_some(false, input.data(), input.size(), ec);
  if (ec) return parseError(input, consumed, ec, parser.handler().phase());
  while (consumed < input.size() && isJsonSpace(input[consumed])) ++consumed;
  if (consumed < input.size()) {
    return Error(syntaxMessage(input, consumed, Phase::afterDocument));
  }
  return {};
}

Result<Value> parse(std::string_view input) {
  TreeBuilder tree;
  if (Status read = parseEvents(input, tree); !read) return read.error();
  return tree.takeRoot();
}

std::string_view kindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::null:
      return "null";
    case Value::Kind::boolean:
      return "bool";
    case Value::Kind::number:
      return "number";
    case Value::Kind::string:
      return "string";
    case Value::Kind::array:
      return "array";
    case Value::Kind::object:
      return "object";
  }
  return "unknown";
}

bool keyMatches(std::string_view key, std::string_view name) {
  return equalsIgnoringCase(key, name);
}

std::string numberForMessage(const Value& number) {
  constexpr std::size_t kShown = 40;
  if (number.text.size() <= kShown) return number.text;
  return number.text.substr(0, kShown) + "...";
}

Result<int64_t> toInt64(const Value& number) {
  const std::string& text = number.text;
  if (number.kind != Value::Kind::number || text.empty()) {
    return Error(fmt::format("{} is not a number", kindName(number.kind)));
  }
  if (!isWholeNumber(text)) {
    return Error(fmt::format("number {} is not an integer", numberForMessage(number)));
  }
  int64_t result = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Error(fmt::format("number {} out of range", numberForMessage(number)));
  }
  return result;
}

Result<uint16_t> toUint16(const Value& number) {
  Result<int64_t> whole = toInt64(number);
  if (!whole) return whole.error();
  if (*whole < 0 || *whole > std::numeric_limits<uint16_t>::max()) {
    return Error(fmt::format("number {} out of range", numberForMessage(number)));
  }
  return static_cast<uint16_t>(*whole);
}

namespace {

// The nearest value of the type to the number's text; a number too small for
// the type rounds to zero, keeping its sign; one too large is out of range.
template <typename Floating>
Result<Floating> toFloating(const Value& number) {
  const std::string& text = number.text;
  if (number.kind != Value::Kind::number || text.empty()) {
    return Error(fmt::format("{} is not a number", kindName(number.kind)));
  }
  Floating result = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (ec == std::errc::result_out_of_range) {
    if (magnitudeAboveOne(text)) {
      return Error(fmt::format("number {} out of range", numberForMessage(number)));
    }
    return text.front() == '-' ? -Floating{0} : Floating{0};
  }
  if (ec != std::errc() || end != text.data() + text.size() || std::isinf(result)) {
    return Error(fmt::format("number {} out of range", numberForMessage(number)));
  }
  return result;
}

}  // namespace

Result<float> toFloat32(const Value& number) { return toFloating<float>(number); }
Result<double> toFloat64(const Value& number) { return toFloating<double>(number); }

std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

}  // namespace quillmar::json
