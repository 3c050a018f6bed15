#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <utility>

namespace quillmar {

// A map that keeps only its `capacity` most recently used entries: whoever may
// publish under the prefix decides its keys, so it must not grow without bound.
template <typename Key, typename Value>
class RecentMap {
 public:
  explicit RecentMap(size_t capacity) : capacity_(capacity) {}

  // The entry for `key`, made with Value{} if missing; it becomes the most
  // recent, and the least recent goes when there are more than `capacity`.
  Value& use(const Key& key) {
    if (auto found = index_.find(key); found != index_.end()) {
      entries_.splice(entries_.begin(), entries_, found->second);
      return found->second->second;
    }
    entries_.emplace_front(key, Value{});
    index_.emplace(key, entries_.begin());
    if (entries_.size() > capacity_) {
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
    return entries_.front().second;
  }

  size_t size() const { return entries_.size(); }

 private:
  using Entries = std::list<std::pair<Key, Value>>;
  size_t capacity_;
  Entries entries_;  // most recent first
  std::map<Key, typename Entries::iterator> index_;
};

}  // namespace quillmar
