#pragma once

#include <algorithm>
#include <optional>
#include <string_view>

#include "core/errors.h"

namespace quillmar::mqtt {

// The checks a subscription filter must pass before it is sent: not empty, and
// a "#" level only as the last level.
Status validateFilter(std::string_view filter);

// MQTT topic matching: "+" matches exactly one level, "#" the remaining levels
// including none (so "a/#" matches "a"), other levels match by equal text.
// Topics starting with "$" are matched by wildcards only past their first level.
bool topicMatches(std::string_view filter, std::string_view topic);

// Whether a topic name holds "+" or "#", which only filters may. One pass over
// the topic: find_first_of("+#") calls memchr once for every character.
inline bool hasWildcard(std::string_view topic) {
  return std::ranges::any_of(topic, [](char c) { return c == '+' || c == '#'; });
}

}  // namespace quillmar::mqtt
