// A key-value cache whose entries expire a fixed time after their last use,
// kept in least-recently-used order so that expired entries are always at
// the front. It has no size limit and no lock of its own: the dictionary
// caches hold their mutex around every call. The clock is a template
// parameter so that expiry can be tested without waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <utility>

namespace rowpack {

template <typename Key, typename Value, typename Clock = std::chrono::steady_clock>
class TtlCache {
 public:
  using Duration = typename Clock::duration;
  using TimePoint = typename Clock::time_point;

  explicit TtlCache(Duration ttl) : ttl_(ttl) {}

  // A live entry's value; the hit refreshes its last use and, like every
  // hit, drops the entries that have expired. An expired entry for `key` is
  // not returned (the caller reloads and inserts).
  std::optional<Value> get(const Key& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    const TimePoint now = Clock::now();
    if (!alive(*found->second, now)) return std::nullopt;
    // Moving the hit out of the way first keeps the expired ones a prefix.
    order_.splice(order_.end(), order_, found->second);
    found->second->last_use = now;
    drop_expired(now);
    return found->second->value;
  }

  // Stores `value` under `key` as the most recently used entry, replacing
  // any entry the key had, after dropping the expired ones.
  void insert(const Key& key, Value value) {
    const TimePoint now = Clock::now();
    drop_expired(now);
    if (auto found = index_.find(key); found != index_.end()) {
      order_.erase(found->second);
      index_.erase(found);
    }
    order_.push_back(Entry{key, std::move(value), now});
    index_.emplace(key, std::prev(order_.end()));
  }

  void erase(const Key& key) {
    if (auto found = index_.find(key); found != index_.end()) {
      order_.erase(found->second);
      index_.erase(found);
    }
  }

  // Drops every entry whose key satisfies `pred`, alive or not.
  template <typename Pred>
  void erase_if(Pred pred) {
    for (auto it = order_.begin(); it != order_.end();) {
      if (pred(it->key)) {
        index_.erase(it->key);
        it = order_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void clear() {
    index_.clear();
    order_.clear();
  }

  size_t size() const { return order_.size(); }
  bool contains(const Key& key) const { return index_.count(key) != 0; }

 private:
  struct Entry {
    Key key;
    Value value;
    TimePoint last_use;
  };
  using Order = std::list<Entry>;

  // Alive while no more than the time to live has passed since last use.
  bool alive(const Entry& e, TimePoint now) const { return now - e.last_use <= ttl_; }

  void drop_expired(TimePoint now) {
    while (!order_.empty() && !alive(order_.front(), now)) {
      index_.erase(order_.front().key);
      order_.pop_front();
    }
  }

  Duration ttl_;
  Order order_;  // least recently used first
  std::map<Key, typename Order::iterator> index_;
};

}  // namespace rowpack
