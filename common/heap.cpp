#include "common/heap.hpp"

#include <malloc.h>

#include <cstdlib>
#include <mutex>

namespace vostrel_common::heap {

namespace {
constexpr int kMmapThreshold = 1024 * 1024;
constexpr int kTrimThreshold = 2 * kMmapThreshold;  // the ratio glibc keeps when it slides them
constexpr int kTopPad = 128 * 1024;                 // glibc's default
// A freed block of at least this size makes free() consider the arena's top (glibc's
// FASTBIN_CONSOLIDATION_THRESHOLD); it stays below the mmap threshold, so it is the arena's.
constexpr std::size_t kLargeBlock = 64 * 1024;
}  // namespace

void fix_thresholds() {
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  mallopt(M_TOP_PAD, kTopPad);
}

void return_arena_top() {
  // The thresholds are the process's: one caller at a time lowers and restores them.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  mallopt(M_TRIM_THRESHOLD, 0);
  mallopt(M_TOP_PAD, 0);
  void* volatile block = std::malloc(kLargeBlock);  // volatile: the pair is not optimised away
  std::free(block);
  mallopt(M_TOP_PAD, kTopPad);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace vostrel_common::heap
