/*
 * Works out the default shard count on the first call and keeps it: 6 processors give 24, rounded
 * up to 32, as ShardedMap's mask needs.
 */
#include "common/sharded_map.hpp"

#include <sched.h>

#include <algorithm>
#include <bit>
#include <thread>

namespace vostrel_common {

std::size_t default_shard_count() {
  static const std::size_t count = [] {
    std::size_t cpus = 0;
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
    if (cpus == 0) cpus = std::max(1u, std::thread::hardware_concurrency());
    return std::bit_ceil(cpus * 4);
  }();
  return count;
}

}  // namespace vostrel_common
