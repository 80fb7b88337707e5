// The page arena: blocks on whole pages that do not overlap, read zero when handed out again, hold no
// memory where unwritten or once freed, a reserve that runs out and then serves the freed block, and
// threads taking and freeing blocks of several sizes at once never sharing one.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "common/page_arena.hpp"

namespace {

using vostrel_common::PageArena;

// Sizes and offsets below are multiples of this value, so the expectations do not depend on how
// large the platform's page is.
const std::size_t page = PageArena::page_size();

// Which of the block's pages are resident.
std::vector<bool> resident(const void* block, std::size_t pages) {
  // mincore fills one byte per page and needs a page-aligned start, so this only works on a
  // pointer at the beginning of a page.
  std::vector<unsigned char> v(pages);
  EXPECT_EQ(::mincore(const_cast<void*>(block), pages * page, v.data()), 0);
  std::vector<bool> out;
  // Only the lowest bit says whether the page is resident; the others carry no defined meaning.
  for (unsigned char c : v) out.push_back((c & 1) != 0);
  return out;
}

bool all_zero(const void* block, std::size_t bytes) {
  auto* p = static_cast<const unsigned char*>(block);
  return std::all_of(p, p + bytes, [](unsigned char c) { return c == 0; });
}

TEST(PageArena, BlocksArePageAlignedOwnedAndApart) {
  PageArena arena(64 * page);
  // Both sides of a page boundary: these take 1, 1, 1, 2 and 4 pages, 9 of the arena's 64.
  const std::size_t sizes[] = {1, page - 1, page, page + 1, 3 * page + 17};
  std::vector<std::pair<unsigned char*, std::size_t>> blocks;
  for (std::size_t size : sizes) {
    auto* p = static_cast<unsigned char*>(arena.allocate(size));
    ASSERT_NE(p, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % page, 0u) << size;
    EXPECT_TRUE(arena.owns(p) && arena.owns(p + size - 1)) << size;
    EXPECT_EQ(arena.size(p), size);
    EXPECT_TRUE(all_zero(p, size)) << size;
    blocks.emplace_back(p, size);
  }
  // Each block written whole with its own byte: none overwrote another.
  for (std::size_t i = 0; i < blocks.size(); ++i) std::memset(blocks[i].first, int(i + 1), blocks[i].second);
  // A second pass, after all the writes, so that a later block spilling into an earlier one shows
  // up too.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    auto [p, size] = blocks[i];
    EXPECT_TRUE(std::all_of(p, p + size, [&](unsigned char c) { return c == i + 1; })) << size;
  }
  std::vector<int> elsewhere(1);
  EXPECT_FALSE(arena.owns(elsewhere.data()));
  EXPECT_FALSE(arena.owns(blocks.front().first - 1));
  EXPECT_FALSE(arena.owns(nullptr));
  for (auto [p, size] : blocks) arena.deallocate(p);
}

TEST(PageArena, UnwrittenAndFreedPagesAreNotResidentAndReusedBlocksReadZero) {
  PageArena arena(16 * page);
  const std::size_t size = 3 * page + 100;
  auto* p = static_cast<unsigned char*>(arena.allocate(size));
  ASSERT_NE(p, nullptr);
  // Nothing may touch the block before the residency check, since even a read can bring a page in.
  p[page + 5] = 1;  // only the second page written
  EXPECT_EQ(resident(p, 4), (std::vector<bool>{false, true, false, false}));

  // Makes all four pages resident and non-zero, so the checks after the free cannot pass merely
  // because the pages were never used.
  std::memset(p, 0xab, size);
  arena.deallocate(p);
  EXPECT_EQ(resident(p, 4), std::vector<bool>(4, false));

  // A request of as many pages takes the freed block: it reads zero and holds nothing till written.
  auto* again = static_cast<unsigned char*>(arena.allocate(3 * page + 1));
  // 3 * page + 100 and 3 * page + 1 both round up to four pages, hence the same address; the size
  // reported is that of the new request.
  ASSERT_EQ(again, p);
  EXPECT_EQ(arena.size(again), 3 * page + 1);
  EXPECT_EQ(resident(again, 4), std::vector<bool>(4, false));
  EXPECT_TRUE(all_zero(again, 3 * page + 1));
  arena.deallocate(again);
}

TEST(PageArena, RefusesWhatItCannotHoldAndServesFreedBlocksOnceFull) {
  PageArena arena(4 * page);
  EXPECT_EQ(arena.allocate(0), nullptr);
  EXPECT_EQ(arena.allocate(std::size_t{1} << 33), nullptr);
  void* three = arena.allocate(3 * page);
  ASSERT_NE(three, nullptr);
  // One page is left, so two are refused, and the refusal must not use up that page: the next
  // request takes it.
  EXPECT_EQ(arena.allocate(2 * page), nullptr);
  void* one = arena.allocate(page);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(arena.allocate(1), nullptr);
  arena.deallocate(three);
  // 2 * page + 1 rounds up to three pages and fits the freed block exactly. As the address is the
  // same, `three` is also the pointer to free below.
  EXPECT_EQ(arena.allocate(2 * page + 1), three);
  arena.deallocate(one);
  arena.deallocate(three);

  PageArena none(page - 1);  // less than a page reserves nothing
  EXPECT_EQ(none.allocate(1), nullptr);
  EXPECT_FALSE(none.owns(&none));
}

#if defined(__SANITIZE_ADDRESS__)
TEST(PageArena, PoisonsPastTheSizeAndFreedBlocksUnderAsan) {
  PageArena arena(8 * page);
  auto* p = static_cast<unsigned char*>(arena.allocate(page + 40));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(__asan_region_is_poisoned(p, page + 40), nullptr);
  // The block covers two pages but only 40 bytes of the second: the first byte past the size and
  // the last byte of that page are both poisoned.
  EXPECT_TRUE(__asan_address_is_poisoned(p + page + 40));
  EXPECT_TRUE(__asan_address_is_poisoned(p + 2 * page - 1));
  arena.deallocate(p);
  EXPECT_TRUE(__asan_address_is_poisoned(p));
}
#endif

TEST(PageArena, ThreadsNeverShareABlock) {
  // Each thread holds at most 9 blocks of up to 4 pages, so 8 threads need no more than 288 pages
  // at once and a null result counts as a fault.
  PageArena arena(4096 * page);
  constexpr int threads = 8, rounds = 2000;
  std::vector<std::thread> workers;
  // One slot per thread, written by that thread alone and read after the joins, so no lock is
  // needed.
  std::vector<int> faults(threads, 0);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      std::vector<std::pair<unsigned char*, std::size_t>> held;
      // Marks run from 1 to 8: distinct between threads and never the zero of a fresh block.
      const unsigned char mark = static_cast<unsigned char>(t + 1);
      auto check_and_free = [&](std::pair<unsigned char*, std::size_t> b) {
        // Checked before the free, because afterwards another thread may get the block and write
        // its own mark.
        if (!std::all_of(b.first, b.first + b.second, [&](unsigned char c) { return c == mark; }))
          ++faults[t];
        arena.deallocate(b.first);
      };
      for (int i = 0; i < rounds; ++i) {
        const std::size_t size = 1 + random() % (4 * page);
        auto* p = static_cast<unsigned char*>(arena.allocate(size));
        if (!p || !all_zero(p, size)) {
          ++faults[t];
          continue;
        }
        std::memset(p, mark, size);
        held.emplace_back(p, size);
        if (held.size() > 8) {
          // A random victim makes frees come in a different order from the allocations, mixing the
          // sizes being reused.
          const std::size_t k = random() % held.size();
          check_and_free(held[k]);
          held.erase(held.begin() + static_cast<std::ptrdiff_t>(k));
        }
      }
      for (auto b : held) check_and_free(b);
    });
  }
  for (auto& w : workers) w.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;
}

}  // namespace
