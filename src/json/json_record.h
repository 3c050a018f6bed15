#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/errors.h"
#include "json/json_strict.h"

// Decoding a JSON object into a record by a table of its keys, the way every
// configuration file of the project is read: keys matched exactly, else without
// regard to case; unknown keys ignored; null counts as absent; the last
// occurrence of a key wins; a value of the wrong kind or range is an error that
// names the kind found, the record, the chain of keys and the field's type.
//
// A record R takes part by specialising json::RecordTable<R> with
//   static constexpr std::string_view name;               // "Config"
//   static constexpr std::array<Field<R, Lists...>, N> fields;  // {"port", &R::Port}, ...
// A key absent from the file leaves its field as the record initialises it.
namespace quillmar::json {

template <typename R>
struct RecordTable;

// One key of record R and the member it sets: a text, a number, or one of the
// `Lists` (vectors of records that have tables of their own).
template <typename R, typename... Lists>
using FieldTarget =
    std::variant<std::string R::*, std::optional<std::string> R::*, int64_t R::*, uint16_t R::*,
                 std::optional<float> R::*, std::optional<double> R::*, bool R::*, Lists R::*...>;

template <typename R, typename... Lists>
struct Field {
  std::string_view key;
  FieldTarget<R, Lists...> target;
};

// A key that matched no field, and where it was: "devices[0].registers[3]",
// empty at the top of the document.
struct UnknownKey {
  std::string key;
  std::string where;
};

// A text from the file in double quotes, with a backslash before a double
// quote or backslash in it; the logger escapes control characters.
std::string quotedText(std::string_view text);

// One log line for each unknown key, saying where it was:
//   config: unknown key "adress" in devices[0].registers[3]
// Only the first 20 are named (a long key shortened), then one line gives the
// count of the rest: "config: ... and N more unknown keys".
std::vector<std::string> unknownKeyLines(const std::vector<UnknownKey>& unknown);

// The walk through nested records: where it is, with list indexes, and where
// the unknown keys go (nowhere when null).
struct Walk {
  std::string where;
  std::vector<UnknownKey>* unknown = nullptr;
};

// Where a value is being decoded, for error texts: the record that holds the
// field and the chain of keys from the top of the file.
struct Place {
  std::string_view record;
  std::string path;
  Walk walk{};
};

Error mismatch(const Value& value, const Place& place, std::string_view type);
// "cannot decode <kind> into <record>": a document that is not an object.
Error notARecord(const Value& value, std::string_view record);

Status decodeInto(const Value& value, std::string& field, const Place& place);
Status decodeInto(const Value& value, std::optional<std::string>& field, const Place& place);
Status decodeInto(const Value& value, int64_t& field, const Place& place);
Status decodeInto(const Value& value, uint16_t& field, const Place& place);
Status decodeInto(const Value& value, std::optional<float>& field, const Place& place);
Status decodeInto(const Value& value, std::optional<double>& field, const Place& place);
Status decodeInto(const Value& value, bool& field, const Place& place);

template <typename R>
Status decodeRecord(const Value& object, R& record, const std::string& pathPrefix,
                    const Walk& walk = {});

// A list is replaced as a whole by each occurrence of its key. A null element
// decodes as a record as it is initialised.
template <typename E>
Status decodeInto(const Value& value, std::vector<E>& field, const Place& place) {
  if (value.kind != Value::Kind::array) {
    return mismatch(value, place, fmt::format("list of {}", RecordTable<E>::name));
  }
  std::vector<E> decoded(value.elements.size());
  for (std::size_t i = 0; i < value.elements.size(); ++i) {
    const Value& element = value.elements[i];
    if (element.kind == Value::Kind::null) continue;
    if (element.kind != Value::Kind::object) return mismatch(element, place, RecordTable<E>::name);
    Walk inner{fmt::format("{}[{}]", place.walk.where, i), place.walk.unknown};
    if (Status s = decodeRecord(element, decoded[i], place.path + ".", inner); !s) return s;
  }
  field = std::move(decoded);
  return {};
}

template <typename R>
const auto* fieldFor(std::string_view key) {
  const auto& fields = RecordTable<R>::fields;
  for (const auto& field : fields) {
    if (field.key == key) return &field;
  }
  for (const auto& field : fields) {
    if (keyMatches(key, field.key)) return &field;
  }
  return static_cast<decltype(&fields[0])>(nullptr);
}

// Applies the members in document order, so a repeated key's last value wins.
template <typename R>
Status decodeRecord(const Value& object, R& record, const std::string& pathPrefix,
                    const Walk& walk) {
  for (const Member& member : object.members) {
    const auto* field = fieldFor<R>(member.key);
    if (field == nullptr) {
      if (walk.unknown) walk.unknown->push_back({member.key, walk.where});
      continue;
    }
    if (member.value.kind == Value::Kind::null) continue;
    Place place{RecordTable<R>::name, pathPrefix + std::string(field->key),
                Walk{walk.where.empty() ? std::string(field->key)
                                        : walk.where + "." + std::string(field->key),
                     walk.unknown}};
    // A key listed more than once in a row sets each of its fields: one number
    // read both as a float and as a double.
    const auto* fieldsEnd = RecordTable<R>::fields.data() + RecordTable<R>::fields.size();
    for (const auto* same = field; same != fieldsEnd && same->key == field->key; ++same) {
      Status status =
          std::visit([&](auto target) { return decodeInto(member.value, record.*target, place); },
                     same->target);
      if (!status) return status;
    }
  }
  return {};
}

// A whole document: exactly one JSON value, an object or null (which leaves the
// record as it is initialised). A file within the size bound can still hold
// millions of tiny values, each a node of the tree and an element of a list:
// running out of memory for them is an error like any other.
//
// Keys that match no field are ignored (files written for other versions keep
// working); with `unknown` they are also listed there, in document order.
template <typename R>
Result<R> decodeDocument(std::string_view bytes, std::vector<UnknownKey>* unknown = nullptr) try {
  Result<Value> document = parse(bytes);
  if (!document) return document.error();
  R record{};
  if (document->kind == Value::Kind::null) return record;
  if (document->kind != Value::Kind::object) return notARecord(*document, RecordTable<R>::name);
  if (Status s = decodeRecord(*document, record, "", Walk{"", unknown}); !s) return s.error();
  return record;
} catch (const std::bad_alloc&) {
  return Error("out of memory");
}

}  // namespace quillmar::json
