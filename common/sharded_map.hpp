#pragma once
// A concurrent hash map split into shards, each an unordered_map behind a reader-writer lock.
// The shard count is a power of two chosen once per process from the processors the process may
// use; each map draws its own random seed for picking shards. No global lock: operations on keys
// of different shards never wait for each other.
//
// Callbacks run under the shard's lock: they must not touch the same map again (another shard of
// it may be locked only in an order the caller keeps everywhere) and must not wait.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vostrel_common {

// The default shard count: four per available processor, rounded up to a power of two.
std::size_t default_shard_count();

// Hashes std::string and std::string_view alike, so maps keyed by strings take views.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<>>
class ShardedMap {
 public:
  using Map = std::unordered_map<K, V, Hash, Eq>;

  explicit ShardedMap(std::size_t shards = default_shard_count())
      : shards_(std::make_unique<Shard[]>(shards)), mask_(shards - 1), seed_(std::random_device{}()) {}

  // Puts `value` under `key`; returns the value it replaced.
  std::optional<V> insert_or_assign(K key, V value) {
    auto& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto [it, inserted] = shard.map.try_emplace(std::move(key), std::move(value));
    if (inserted) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    it->second = std::move(value);
    return old;
  }

  template <class Q>
  std::optional<V> erase(const Q& key) {
    auto& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    shard.map.erase(it);
    return old;
  }

  template <class Q>
  std::optional<V> get(const Q& key) const {
    const auto& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    return it->second;
  }

  template <class Q>
  bool contains(const Q& key) const {
    const auto& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    return shard.map.contains(key);
  }

  // Calls `f(const V&)` under the shard's shared lock when `key` is present; returns whether it was.
  template <class Q, class F>
  bool read(const Q& key, F&& f) const {
    const auto& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return false;
    std::forward<F>(f)(it->second);
    return true;
  }

  // Calls `f(Map&)` with the map of `key`'s shard under its exclusive lock, so a caller can
  // find, create or remove the entry in one step.
  template <class Q, class F>
  decltype(auto) update(const Q& key, F&& f) {
    auto& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    return std::forward<F>(f)(shard.map);
  }

  // Entries over all shards; each shard is counted under its own lock.
  std::size_t size() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i <= mask_; ++i) {
      std::shared_lock lock(shards_[i].mutex);
      n += shards_[i].map.size();
    }
    return n;
  }
  std::size_t shard_count() const { return mask_ + 1; }

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    Map map;
  };

  template <class Q>
  const Shard& shard_for(const Q& key) const {
    std::size_t h = Hash{}(key) ^ seed_;
    // Mixed, so that a hash whose low bits repeat still spreads over the shards.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return shards_[h & mask_];
  }
  template <class Q>
  Shard& shard_for(const Q& key) {
    return const_cast<Shard&>(std::as_const(*this).shard_for(key));
  }

  std::unique_ptr<Shard[]> shards_;
  std::size_t mask_;
  std::size_t seed_;
};

}  // namespace vostrel_common
