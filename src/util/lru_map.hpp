// A map that holds at most `capacity` entries: using an entry (finding or putting it)
// makes it the most recent, and putting past the capacity evicts the least recent.
// Not synchronised: its owner locks around it.
#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <unordered_map>
#include <utility>

namespace kestrova {

template <class Key, class Value>
class LruMap {
 public:
  explicit LruMap(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  // The entry's value, now the most recent; null when there is none.
  Value* find(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) {
      return nullptr;
    }
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // The entry's value, created with Value{} when missing; now the most recent.
  Value& operator[](const Key& key) {
    if (Value* found = find(key)) {
      return *found;
    }
    return insert_front(key, Value{});
  }

  // Sets the entry's value; now the most recent.
  Value& put(const Key& key, Value value) {
    if (Value* found = find(key)) {
      *found = std::move(value);
      return *found;
    }
    return insert_front(key, std::move(value));
  }

  // Sets the entry's value without making it more recent; a new entry comes in as the
  // least recent (the first to go), evicting the least recent one when full.
  Value& put_least_recent(const Key& key, Value value) {
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      return it->second->second;
    }
    if (index_.size() >= capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_back(key, std::move(value));
    index_.emplace(key, std::prev(order_.end()));
    return order_.back().second;
  }

  std::size_t size() const { return index_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  Value& insert_front(const Key& key, Value value) {
    if (index_.size() >= capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    return order_.front().second;
  }

  std::size_t capacity_;
  std::list<std::pair<Key, Value>> order_;  // the most recent first
  std::unordered_map<Key, typename std::list<std::pair<Key, Value>>::iterator> index_;
};

}  // namespace kestrova
