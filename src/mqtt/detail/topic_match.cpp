#include "mqtt/detail/topic_match.h"

#include "mqtt/client_error.h"

namespace quillmar::mqtt {
namespace {

// The levels of a filter or topic not yet looked at. A plain flag rather than an
// optional<string_view>: g++ 12 at -O3 reports the optional as maybe uninitialized.
struct Levels {
  std::string_view rest;
  bool done = false;
};

// Splits off the level in front of the next "/"; `done` is set after the last level.
std::string_view takeLevel(Levels& levels) {
  std::string_view text = levels.rest;
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    levels.done = true;
    return text;
  }
  levels.rest = text.substr(slash + 1);
  return text.substr(0, slash);
}

}  // namespace

Status validateFilter(std::string_view filter) {
  if (filter.empty()) return Error("invalid Topic; empty string", ClientError::invalidTopic);
  size_t hash = filter.find('#');
  if (hash != std::string_view::npos && hash != filter.size() - 1) {
    return Error("invalid Topic; multi-level wildcard must be last level",
                 ClientError::invalidTopic);
  }
  return {};
}

bool topicMatches(std::string_view filter, std::string_view topic) {
  if (!topic.empty() && topic.front() == '$' && !filter.empty() &&
      (filter.front() == '+' || filter.front() == '#')) {
    return false;
  }
  Levels filterLevels{filter};
  Levels topicLevels{topic};
  while (!filterLevels.done) {
    std::string_view filterLevel = takeLevel(filterLevels);
    if (filterLevel == "#") return true;
    if (topicLevels.done) return false;
    std::string_view topicLevel = takeLevel(topicLevels);
    if (filterLevel != "+" && filterLevel != topicLevel) return false;
  }
  return topicLevels.done;
}

}  // namespace quillmar::mqtt
