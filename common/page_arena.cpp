/*
 * Hands out page-aligned blocks from one large anonymous mapping, with a second mapping that
 * records each block's requested size. New blocks are cut from the front by moving `next_page_`;
 * freed ones go to a list for their page count and are reused for requests of that same count. The
 * mutex guards the lists, the front and the sizes, while the work on a block's own pages runs
 * outside it.
 */
#include "common/page_arena.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <limits>

#include <sanitizer/asan_interface.h>

namespace vostrel_common {

namespace {

void* reserve(std::size_t bytes) {
  void* p =
      ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

std::size_t PageArena::page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

PageArena::PageArena(std::size_t bytes) {
  // The page size is a power of two, so its trailing zeros give the shift: 4096 gives 12.
  page_shift_ = static_cast<std::size_t>(std::countr_zero(page_size()));
  // Page indexes are 32 bits wide.
  std::size_t pages = std::min(bytes >> page_shift_, std::size_t{std::numeric_limits<std::uint32_t>::max()});
  if (pages == 0) return;
  base_ = static_cast<std::byte*>(reserve(pages << page_shift_));
  sizes_ = static_cast<std::uint32_t*>(reserve(pages * sizeof(std::uint32_t)));
  if (!base_ || !sizes_) {
    if (base_) ::munmap(base_, pages << page_shift_);
    if (sizes_) ::munmap(sizes_, pages * sizeof(std::uint32_t));
    base_ = nullptr;
    sizes_ = nullptr;
    return;
  }
  // Set once both mappings exist. While it is zero, `allocate` finds no room, `owns` is false and
  // the destructor has nothing to unmap.
  reserved_ = pages << page_shift_;
}

PageArena::~PageArena() {
  if (reserved_ == 0) return;
  // Poisoning would outlive the mapping and be reported against whatever is mapped at these
  // addresses next.
  ASAN_UNPOISON_MEMORY_REGION(base_, next_page_ << page_shift_);
  ::munmap(base_, reserved_);
  ::munmap(sizes_, (reserved_ >> page_shift_) * sizeof(std::uint32_t));
}

void* PageArena::allocate(std::size_t bytes) {
  if (bytes == 0 || bytes > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  // Rounds up to whole pages: with 4096-byte pages, 5000 bytes take 2.
  const std::size_t pages = (bytes + page_size() - 1) >> page_shift_;
  std::size_t first;
  {
    std::lock_guard lock(mutex_);
    // Exact page counts only: a larger free block is neither split nor merged, so a block's page
    // count stays fixed for the arena's life.
    if (pages < free_.size() && !free_[pages].empty()) {
      first = free_[pages].back();
      free_[pages].pop_back();
    } else if (pages <= (reserved_ >> page_shift_) - next_page_) {
      first = next_page_;
      next_page_ += pages;
    } else {
      return nullptr;
    }
    sizes_[first] = static_cast<std::uint32_t>(bytes);
  }
  std::byte* block = base_ + (first << page_shift_);
  // Under ASan the bytes past a block's size, and a freed block, are poisoned as a heap block's are
  // (the reserve as a whole is not: its shadow would be resident).
  ASAN_POISON_MEMORY_REGION(block, pages << page_shift_);
  ASAN_UNPOISON_MEMORY_REGION(block, bytes);
  return block;
}

// `block` must be the pointer `allocate` returned, since the size is stored at the first page's
// index alone. The same rounding as there yields the page count, and so the right free list.
void PageArena::deallocate(void* block) {
  const std::size_t first = static_cast<std::size_t>(static_cast<std::byte*>(block) - base_) >> page_shift_;
  std::size_t pages;
  {
    std::lock_guard lock(mutex_);
    pages = (sizes_[first] + page_size() - 1) >> page_shift_;
  }
  // Given back before the block is listed free: no other thread holds it while the pages go.
  ASAN_POISON_MEMORY_REGION(block, pages << page_shift_);
  ::madvise(block, pages << page_shift_, MADV_DONTNEED);
  std::lock_guard lock(mutex_);
  if (free_.size() <= pages) free_.resize(pages + 1);
  free_[pages].push_back(static_cast<std::uint32_t>(first));
}

std::size_t PageArena::size(const void* block) {
  const std::size_t first =
      static_cast<std::size_t>(static_cast<const std::byte*>(block) - base_) >> page_shift_;
  std::lock_guard lock(mutex_);
  return sizes_[first];
}

}  // namespace vostrel_common
