#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"

namespace quillmar {

// One time-series point: a measurement, its fields in the order they were first
// set, and a timestamp. Points carry no tags.
class InfluxPoint {
 public:
  using Field = std::pair<std::string, double>;

  explicit InfluxPoint(std::string measurement) : measurement_(std::move(measurement)) {}
  InfluxPoint(std::string measurement, std::chrono::system_clock::time_point timestamp)
      : measurement_(std::move(measurement)) {
    SetTime(timestamp);
  }

  // Replaces the value of the field whose key equals `key` byte for byte, keeping
  // its place; otherwise appends a new field. Keys are validated only when the
  // point is encoded. A lookup takes logarithmic time: a point of a meter with
  // hundreds of register entries gets one call per reading.
  void SetField(std::string_view key, double value);

  void SetTime(std::chrono::system_clock::time_point timestamp);

  const std::string& measurement() const { return measurement_; }
  const std::vector<Field>& fields() const { return fields_; }
  // Nanoseconds since 1970-01-01T00:00:00 UTC, if a timestamp was set.
  std::optional<int64_t> timestampNanos() const { return timestampNanos_; }

 private:
  std::string measurement_;
  std::vector<Field> fields_;
  // Positions in `fields_`, ordered by key byte for byte.
  std::vector<uint32_t> byKey_;
  std::optional<int64_t> timestampNanos_;
};

// The point as one line of InfluxDB line protocol, ending in a line feed, or the
// first reason it cannot be written ("invalid name", "invalid field key",
// "is NaN", "is Inf", "no serializable fields").
Result<std::string> encodeLine(const InfluxPoint& point);

}  // namespace quillmar
