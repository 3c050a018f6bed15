/*
 * Checks MQTT subscription filters and matches topics against them level by level, walking both
 * strings in step as views without copying.
 */
#include "mqtt/topic_match.h"

namespace quillmar::mqtt {
namespace {

// Splits off the level in front of the next "/"; `rest` is empty (nullopt)
// after the last level.
std::string_view takeLevel(std::optional<std::string_view>& rest) {
  std::string_view text = *rest;
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    rest.reset();
    return text;
  }
  // A trailing slash leaves an empty but present level: "a/" gives "a", then "", so it differs
  // from "a".
  rest = text.substr(slash + 1);
  return text.substr(0, slash);
}

}  // namespace

Status validateFilter(std::string_view filter) {
  if (filter.empty()) return Error("invalid Topic; empty string", "invalid-topic");
  size_t hash = filter.find('#');
  if (hash != std::string_view::npos && hash != filter.size() - 1) {
    return Error("invalid Topic; multi-level wildcard must be last level", "invalid-topic");
  }
  return {};
}

bool topicMatches(std::string_view filter, std::string_view topic) {
  // A leading wildcard does not reach topics that start with '$'; "$SYS/#" still does.
  if (!topic.empty() && topic.front() == '$' && !filter.empty() &&
      (filter.front() == '+' || filter.front() == '#')) {
    return false;
  }
  std::optional<std::string_view> filterRest = filter;
  std::optional<std::string_view> topicRest = topic;
  while (filterRest) {
    std::string_view filterLevel = takeLevel(filterRest);
    // Tested before the topic may run out, so "a/#" also matches "a" itself.
    if (filterLevel == "#") return true;
    if (!topicRest) return false;
    std::string_view topicLevel = takeLevel(topicRest);
    if (filterLevel != "+" && filterLevel != topicLevel) return false;
  }
  return !topicRest;
}

}  // namespace quillmar::mqtt
