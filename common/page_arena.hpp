#pragma once
// Blocks on whole pages of one reserved mapping, for large blocks of which little is ever written
// (a library's object pools): a page becomes resident only when written, a freed block's pages go
// back to the system at once, and a block handed out again reads zero. One mapping holds them all, so
// thousands of blocks do not take thousands of mappings. Thread-safe under one lock: for blocks taken
// per connection, not per packet.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vostrel_common {

class PageArena {
 public:
  // Reserves `bytes` of address space, no memory. An arena whose reserve failed hands out nothing.
  explicit PageArena(std::size_t bytes);
  ~PageArena();
  PageArena(const PageArena&) = delete;
  PageArena& operator=(const PageArena&) = delete;

  static std::size_t page_size();

  // A page-aligned block of `bytes` (> 0) reading zero; nullptr when the reserve is used up.
  void* allocate(std::size_t bytes);
  // Takes back a block of this arena (`owns`); its pages are given back to the system.
  void deallocate(void* block);
  // The size a block of this arena was asked with.
  std::size_t size(const void* block);
  bool owns(const void* p) const {
    auto a = reinterpret_cast<std::uintptr_t>(p), b = reinterpret_cast<std::uintptr_t>(base_);
    return a - b < reserved_;  // wraps for p below the base
  }

 private:
  std::byte* base_ = nullptr;
  std::size_t reserved_ = 0;  // bytes; 0 when the reserve failed
  std::size_t page_shift_ = 0;

  std::mutex mutex_;
  std::size_t next_page_ = 0;  // the first page never handed out
  // The size asked for each block, at its first page's index: a mapping of its own beside the
  // reserve, resident only where blocks began.
  std::uint32_t* sizes_ = nullptr;
  // Freed blocks by their number of pages, as first-page indexes.
  std::vector<std::vector<std::uint32_t>> free_;
};

}  // namespace vostrel_common
