#include "modbus/envelope.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>

#include "json/json_strict.h"

namespace quillmar {

namespace {

constexpr std::size_t kLongestDecimal = std::numeric_limits<int64_t>::digits10 + 2;  // and sign

// Writes text into a string made large enough beforehand, then cuts it to
// what was written: no capacity check or call per piece, as a request is
// written per reading.
class SizedWriter {
 public:
  SizedWriter(std::string& out, std::size_t largest) : out_(out) {
    out_.resize(largest);
    at_ = out_.data();
  }
  ~SizedWriter() { out_.resize(static_cast<std::size_t>(at_ - out_.data())); }

  void put(std::string_view text) {
    std::copy(text.begin(), text.end(), at_);
    at_ += text.size();
  }
  void put(char c) { *at_++ = c; }
  void decimal(int64_t number) { at_ = std::to_chars(at_, at_ + kLongestDecimal, number).ptr; }
  // As a JSON string's content; at most six characters per byte.
  void escaped(std::string_view text) {
    constexpr std::string_view kHexDigits = "0123456789abcdef";
    for (char c : text) {
      auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        put('\\');
        put(c);
      } else if (byte < 0x20) {
        put("\\u00");
        put(kHexDigits[byte >> 4]);
        put(kHexDigits[byte & 0xF]);
      } else {
        put(c);
      }
    }
  }

 private:
  std::string& out_;
  char* at_;
};

}  // namespace

Result<std::string> marshalRequest(const requestPayload& request) {
  // Every member is an integer or the unit's text, so the fixed shape written
  // piece by piece is exact compact JSON; the unit is escaped in case it is
  // ever anything but "RAW".
  constexpr std::string_view kHead = R"({"data":{"modbus_frame":{"value":[)";
  constexpr std::string_view kUnit = R"(],"unit":")";
  constexpr std::string_view kIncarnation = R"("}},"timestamp":{"incarnation":)";
  constexpr std::string_view kSystemTime = R"(,"system_time":)";
  constexpr std::string_view kProbe = R"(,"probe":true)";
  try {
    std::string payload;
    {
      SizedWriter out(payload, kHead.size() + request.Value.size() * (kLongestDecimal + 1) +
                                   kUnit.size() + request.Unit.size() * 6 + kIncarnation.size() +
                                   kSystemTime.size() + 2 * kLongestDecimal + kProbe.size() + 2);
      out.put(kHead);
      for (std::size_t i = 0; i < request.Value.size(); ++i) {
        if (i > 0) out.put(',');
        out.decimal(request.Value[i]);
      }
      out.put(kUnit);
      out.escaped(request.Unit);
      out.put(kIncarnation);
      out.decimal(request.Incarnation);
      out.put(kSystemTime);
      out.decimal(request.SystemTime);
      out.put('}');
      if (request.Probe) out.put(kProbe);
      out.put('}');
    }
    return payload;
  } catch (const std::exception& e) {
    return Error::wrap("marshalling request", Error(e.what()));
  }
}

std::string marshalAnswer(std::span<const uint8_t> frame,
                          std::optional<int64_t> answeredRequestNumber) {
  std::string payload = fmt::format(R"({{"data":{{"modbus_frame":{{"value":[{}],"unit":"RAW"}}}})",
                                    fmt::join(frame, ","));
  if (answeredRequestNumber)
    payload += fmt::format(R"(,"request":{{"incarnation":{}}})", *answeredRequestNumber);
  payload += '}';
  return payload;
}

namespace {

using Kind = json::Value::Kind;

// The request numbers an envelope may carry besides its frame.
struct EnvelopeNumbers {
  std::optional<int64_t> incarnation;
  std::optional<int64_t> requestIncarnation;
  bool probe = false;  // the last "probe" member was true
};

// The kind found, with the number itself when it is one: "number 1.5".
std::string describe(Kind kind, std::string_view numberText) {
  if (kind != Kind::number) return std::string(json::kindName(kind));
  json::Value number;
  number.kind = kind;
  number.text = numberText;
  return fmt::format("{} {}", json::kindName(kind), json::numberForMessage(number));
}

Error typeError(Kind found, std::string_view numberText, std::string_view record,
                std::string_view path, std::string_view type) {
  return Error(fmt::format("cannot decode {} into {} field {} of type {}",
                           describe(found, numberText), record, path, type));
}

std::optional<int64_t> wholeInt64(std::string_view text) {
  if (text.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  int64_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

void appendElement(std::vector<int64_t>& out, int64_t value) { out.push_back(value); }
// Each integer as its lowest 8 bits, as intsToBytes does.
void appendElement(Frame& out, int64_t value) {
  out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) & 0xFF));
}

// Reads a gateway envelope from the parser's events, keeping nothing but the
// frame and its unit: every element of "value" goes straight into `frame`, so
// a large envelope costs about its frame, not a tree of its whole text.
//
// The rules are those of a typed decoding of the whole document: an
// occurrence of "data" or "modbus_frame" replaces what earlier ones gave, so
// the last one wins; a member of the wrong type fails the decoding whatever
// follows. Within one "modbus_frame" object, an error of its "value" members
// is reported before an error of its "unit" members.
template <typename Elements>
class EnvelopeReader : public json::Events {
 public:
  EnvelopeReader(Elements& frame, std::string& unit, EnvelopeNumbers& numbers)
      : frame_(frame), unit_(unit), numbers_(numbers) {
    open_.reserve(kUsualDepth);
  }

  Status outcome() const { return error_ ? Status(*error_) : Status(); }

  void objectBegin() override {
    switch (roleOfNext()) {
      case Role::root:
        return open(Place::payload);
      case Role::data:
        resetFrame();
        return open(Place::data);
      case Role::modbusFrame:
        resetFrame();
        return open(Place::frame);
      case Role::timestamp:
        numbers_.incarnation.reset();
        return open(Place::timestamp);
      case Role::request:
        numbers_.requestIncarnation.reset();
        return open(Place::request);
      default:
        scalar(Kind::object, {});
        return open(Place::skipped);
    }
  }
  void objectEnd() override {
    if (open_.back() == Place::frame && !error_) {
      if (frameValueError_) {
        error_ = std::move(frameValueError_);
      } else if (frameUnitError_) {
        error_ = std::move(frameUnitError_);
      }
      frameValueError_.reset();
      frameUnitError_.reset();
    }
    open_.pop_back();
  }
  void arrayBegin() override {
    if (roleOfNext() == Role::value) {
      frame_.clear();
      return open(Place::value);
    }
    scalar(Kind::array, {});
    open(Place::skipped);
  }
  void arrayEnd() override { open_.pop_back(); }

  void key(std::string_view name) override {
    // Named once per key, not at every event of its value.
    key_ = fieldNamed(name);
  }
  void string(std::string_view text) override {
    if (roleOfNext() == Role::unit) {
      unit_.assign(text);
      return;
    }
    scalar(Kind::string, {});
  }
  void number(std::string_view text) override {
    Role role = roleOfNext();
    if (role == Role::element) {
      if (std::optional<int64_t> whole = wholeInt64(text)) return appendElement(frame_, *whole);
    }
    if (role == Role::incarnation) {
      incarnationSlot() = wholeInt64(text);
      return;
    }
    scalar(Kind::number, text);
  }
  // The parser has read the integer already: no second conversion of its text.
  void integer(int64_t value, std::string_view text) override {
    switch (roleOfNext()) {
      case Role::element:
        return appendElement(frame_, value);
      case Role::incarnation:
        incarnationSlot() = value;
        return;
      default:
        return scalar(Kind::number, text);
    }
  }
  void boolean(bool value) override {
    if (roleOfNext() == Role::probe) {
      numbers_.probe = value;
      return;
    }
    scalar(Kind::boolean, {});
  }
  void null() override {
    const Role role = roleOfNext();
    if (forgetRequestNumber(role)) return;
    switch (role) {
      case Role::data:
      case Role::modbusFrame:
        return resetFrame();
      case Role::value:
        return frame_.clear();
      case Role::element:
        return appendElement(frame_, 0);
      default:
        return;  // a null payload, or a null unit that leaves the text as it was
    }
  }

 private:
  // The envelope's own nesting (payload, data, modbus_frame, value) and a little more.
  static constexpr std::size_t kUsualDepth = 8;

  // The containers open around the current position.
  enum class Place { payload, data, frame, value, timestamp, request, skipped };
  // What the next value is, from its place and the key before it.
  enum class Role {
    root,
    data,
    modbusFrame,
    value,
    unit,
    element,
    timestamp,
    request,
    incarnation,
    probe,
    skipped
  };

  // The envelope's member names; a key is one of them when it equals it
  // exactly or apart from the case of ASCII letters.
  enum class Field { none, data, modbusFrame, value, unit, timestamp, request, incarnation, probe };

  static Field fieldNamed(std::string_view name) {
    struct Named {
      std::string_view name;
      Field field;
    };
    static constexpr Named kFields[] = {
        {"data", Field::data},
        {"modbus_frame", Field::modbusFrame},
        {"value", Field::value},
        {"unit", Field::unit},
        {"timestamp", Field::timestamp},
        {"request", Field::request},
        {"incarnation", Field::incarnation},
        {"probe", Field::probe},
    };
    for (const Named& named : kFields) {
      if (named.name.size() == name.size() && json::keyMatches(name, named.name))
        return named.field;
    }
    return Field::none;
  }

  Role roleOfNext() const {
    // After the first error only the syntax of the rest still matters.
    if (error_ || frameValueError_) return Role::skipped;
    if (open_.empty()) return Role::root;
    switch (open_.back()) {
      case Place::payload:
        if (key_ == Field::data) return Role::data;
        if (key_ == Field::timestamp) return Role::timestamp;
        if (key_ == Field::probe) return Role::probe;
        return key_ == Field::request ? Role::request : Role::skipped;
      case Place::timestamp:
      case Place::request:
        return key_ == Field::incarnation ? Role::incarnation : Role::skipped;
      case Place::data:
        return key_ == Field::modbusFrame ? Role::modbusFrame : Role::skipped;
      case Place::frame:
        if (key_ == Field::value) return Role::value;
        return key_ == Field::unit ? Role::unit : Role::skipped;
      case Place::value:
        return Role::element;
      case Place::skipped:
        break;
    }
    return Role::skipped;
  }

  void open(Place place) { open_.push_back(place); }

  // Where an "incarnation" goes: the request's own, or the one it answers.
  std::optional<int64_t>& incarnationSlot() {
    return open_.back() == Place::timestamp ? numbers_.incarnation : numbers_.requestIncarnation;
  }

  void resetFrame() {
    frame_.clear();
    unit_.clear();
  }

  // A value of a kind its place does not take (null is handled apart).
  void scalar(Kind found, std::string_view numberText) {
    const Role role = roleOfNext();
    if (forgetRequestNumber(role)) return;
    switch (role) {
      case Role::root:
        error_ = Error(fmt::format("cannot decode {} into value of type mqttPayload",
                                   describe(found, numberText)));
        return;
      case Role::data:
        error_ = typeError(found, numberText, "mqttPayload", "data", "frameData");
        return;
      case Role::modbusFrame:
        error_ = typeError(found, numberText, "frameData", "data.modbus_frame", "modbusFrame");
        return;
      case Role::value:
        frameValueError_ =
            typeError(found, numberText, "modbusFrame", "data.modbus_frame.value", "[]int64");
        return;
      case Role::element:
        frameValueError_ =
            typeError(found, numberText, "modbusFrame", "data.modbus_frame.value", "int64");
        return;
      case Role::unit:
        if (!frameUnitError_) {
          frameUnitError_ =
              typeError(found, numberText, "modbusFrame", "data.modbus_frame.unit", "string");
        }
        return;
      case Role::timestamp:
      case Role::request:
      case Role::incarnation:  // taken by forgetRequestNumber
      case Role::probe:
      case Role::skipped:
        return;
    }
  }

  // The request numbers are extras: a null, or one of another shape, is not
  // there. True when the next value has the place of one.
  bool forgetRequestNumber(Role role) {
    switch (role) {
      case Role::timestamp:
        numbers_.incarnation.reset();
        return true;
      case Role::request:
        numbers_.requestIncarnation.reset();
        return true;
      case Role::incarnation:
        incarnationSlot().reset();
        return true;
      case Role::probe:  // anything but true is no mark
        numbers_.probe = false;
        return true;
      default:
        return false;
    }
  }

  Elements& frame_;
  std::string& unit_;
  EnvelopeNumbers& numbers_;
  std::vector<Place> open_;
  Field key_ = Field::none;  // the name of the last key read
  std::optional<Error> error_;
  std::optional<Error> frameValueError_;
  std::optional<Error> frameUnitError_;
};

// A Modbus RTU frame holds at most 256 bytes.
constexpr std::size_t kLargestFrame = 256;

template <typename Elements>
Status readEnvelope(std::string_view payload, Elements& frame, std::string& unit,
                    EnvelopeNumbers& numbers) {
  // Every element takes at least two characters ("1,"), so this is room for the
  // whole frame of any real envelope at once instead of a run of regrowths.
  frame.reserve(std::min(payload.size() / 2 + 1, kLargestFrame));
  EnvelopeReader<Elements> reader(frame, unit, numbers);
  if (Status read = json::parseEvents(payload, reader); !read) return read;
  return reader.outcome();
}

// The envelope as quillmar, quillmar-gateway and their probes write it, read
// without the general parser: no whitespace, members in their written order
// and case, whole numbers. It is the shape of nearly every message, and two
// arrive per reading. Anything else, however slightly different, is left to
// the general reader, so each outcome is the one that reader gives.
class CanonicalEnvelope {
 public:
  explicit CanonicalEnvelope(std::string_view text) : rest_(text) {}

  // True when the whole text had the shape, with the frame and numbers read.
  bool read(Frame& frame, EnvelopeNumbers& numbers) {
    if (!skip(R"({"data":{"modbus_frame":{"value":[)")) return false;
    if (!skip("]")) {
      do {
        int64_t element = 0;
        if (!integer(element)) return false;
        appendElement(frame, element);
      } while (skip(","));
      if (!skip("]")) return false;
    }
    if (!skip(R"(,"unit":")")) return false;
    skipPlainText();
    if (!skip(R"("}})")) return false;
    int64_t number = 0;
    if (skip(R"(,"timestamp":{"incarnation":)")) {
      if (!integer(number)) return false;
      numbers.incarnation = number;
      int64_t systemTime = 0;
      if (!skip(R"(,"system_time":)") || !integer(systemTime) || !skip("}")) return false;
    }
    if (skip(R"(,"request":{"incarnation":)")) {
      if (!integer(number) || !skip("}")) return false;
      numbers.requestIncarnation = number;
    }
    if (skip(R"(,"probe":true)")) numbers.probe = true;
    return skip("}") && rest_.empty();
  }

 private:
  bool skip(std::string_view literal) {
    if (!rest_.starts_with(literal)) return false;
    rest_.remove_prefix(literal.size());
    return true;
  }

  // A JSON integer in the int64 range: an optional minus, then 0 or digits
  // without a leading zero. What follows it is for the caller to match.
  bool integer(int64_t& number) {
    // 19 digits always fit the magnitude; more are never in range.
    constexpr std::size_t kMostDigits = std::numeric_limits<int64_t>::digits10 + 1;
    const bool negative = !rest_.empty() && rest_.front() == '-';
    const std::size_t digitsStart = negative ? 1 : 0;
    std::size_t end = digitsStart;
    uint64_t magnitude = 0;
    while (end < rest_.size() && rest_[end] >= '0' && rest_[end] <= '9') {
      if (end - digitsStart == kMostDigits) return false;
      magnitude = magnitude * 10 + static_cast<uint64_t>(rest_[end] - '0');
      ++end;
    }
    if (end == digitsStart || (rest_[digitsStart] == '0' && end > digitsStart + 1)) return false;
    constexpr auto kLargest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (magnitude > kLargest + (negative ? 1 : 0)) return false;
    // Modulo 2^64, so the magnitude of the smallest int64 comes out right too.
    number = static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
    rest_.remove_prefix(end);
    return true;
  }

  // A string's content of printable ASCII that needs no escape; the closing
  // quote is the caller's.
  void skipPlainText() {
    std::size_t end = 0;
    while (end < rest_.size() && rest_[end] >= 0x20 && rest_[end] < 0x7F && rest_[end] != '"' &&
           rest_[end] != '\\') {
      ++end;
    }
    rest_.remove_prefix(end);
  }

  std::string_view rest_;
};

}  // namespace

// Always the general reader: the fuzzer holds unmarshalReceived's shortcut
// against it.
Result<mqttPayload> unmarshalPayload(std::string_view payload) {
  mqttPayload out;
  modbusFrame& frame = out.Data.ModbusFrame;
  EnvelopeNumbers numbers;
  if (Status read = readEnvelope(payload, frame.Value, frame.Unit, numbers); !read) {
    return read.error();
  }
  out.Incarnation = numbers.incarnation;
  out.RequestIncarnation = numbers.requestIncarnation;
  return out;
}

Result<Frame> unmarshalFrame(std::string_view payload) {
  Result<ReceivedFrame> received = unmarshalReceived(payload);
  if (!received) return received.error();
  return std::move(received->frame);
}

Result<ReceivedFrame> unmarshalReceived(std::string_view payload) {
  ReceivedFrame out;
  EnvelopeNumbers numbers;
  out.frame.reserve(std::min(payload.size() / 2 + 1, kLargestFrame));
  if (!CanonicalEnvelope(payload).read(out.frame, numbers)) {
    out.frame.clear();
    numbers = EnvelopeNumbers{};
    std::string unit;
    if (Status read = readEnvelope(payload, out.frame, unit, numbers); !read) return read.error();
  }
  out.requestNumber = numbers.incarnation;
  out.answeredRequestNumber = numbers.requestIncarnation;
  out.probe = numbers.probe;
  return out;
}

std::vector<int64_t> bytesToInts(std::span<const uint8_t> frame) {
  return std::vector<int64_t>(frame.begin(), frame.end());
}

Frame intsToBytes(std::span<const int64_t> values) {
  Frame frame;
  frame.reserve(values.size());
  for (int64_t value : values) {
    frame.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) & 0xFF));
  }
  return frame;
}

}  // namespace quillmar
