#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "core/errors.h"

namespace quillmar {

// The longest topic MQTT can carry: a two-byte length of UTF-8 bytes.
inline constexpr size_t kMaxTopicBytes = 65535;

// A topic prefix the broker can accept as the start of every request topic and
// of the subscription PREFIX/#: not empty (the gateway's topics never start
// with "/"), no NUL, no wildcard, short enough.
Status checkTopicPrefix(std::string_view topicPrefix);

// The settings without which nothing can work, checked before any network
// work: a key left out would otherwise be used as its zero value (a broker or
// a store at port 0, the subscription "/#"). The broker's and the store's
// ports (1-65535), the topic prefix (checkTopicPrefix), and a store host
// given alone, without a scheme. The error names the key.
Status checkRequiredSettings(const Config& cfg);

// One line for each setting that works, but not as its user may think: an
// empty store token, organisation or bucket (InfluxDB 2 refuses every write
// without them; VictoriaMetrics takes none), and a write buffer without a file
// (its points are lost when the service stops).
std::vector<std::string> settingWarnings(const Config& cfg);

// The devices and register entries that can be answered, and one line for
// each one that cannot and is left out: a slave address outside 1-247 (0 is
// the broadcast address, which no meter answers; a wider number goes out as
// its low byte and is waited for whole), a segment that is empty, holds '/',
// '+', '#' or NUL, or is "rx" (the level that marks an answer topic), an empty
// name (no point or field can carry it), the name of a device kept before it
// (the store would keep one of the two points of each cycle: both have the
// measurement and the cycle's timestamp), a "meter" that names no known model,
// and for input and holding entries a count outside 1-125, a block that runs
// past register 65535, a "data_type" or "swap" that names no layout, or, with
// either key, a count that is not a whole number of values. A device with a
// known "meter" and no register entries gets its model's preset blocks as its
// entries.
struct DeviceCheck {
  std::vector<DeviceConfig> devices;
  std::vector<std::string> skipped;  // "skipping device ..." / "skipping register ..."
  // Something was left out and no input or holding entry remains: nothing would be polled.
  bool nothingLeft = false;
};
DeviceCheck checkDevices(const std::vector<DeviceConfig>& devices, std::string_view topicPrefix);

}  // namespace quillmar
