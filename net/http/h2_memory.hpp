#pragma once
// nghttp2 allocates and frees a handful of small blocks for each stream (the stream, its queued
// frames, the answer's copied fields); a connection keeps a few of those it freed, by size, for
// its next streams instead of going back to malloc for each.

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace vostrel_net::http::detail {

// One per session, used from the session's thread only; it must outlive the session.
class H2Memory {
 public:
  H2Memory() = default;
  H2Memory(const H2Memory&) = delete;
  H2Memory& operator=(const H2Memory&) = delete;
  ~H2Memory() {
    for (auto& list : kept_)
      while (list.first != nullptr) std::free(std::exchange(list.first, list.first->next));
  }

  // The table nghttp2 copies into the session.
  nghttp2_mem table() {
    return nghttp2_mem{
        this, [](std::size_t size, void* self) { return static_cast<H2Memory*>(self)->allocate(size); },
        [](void* ptr, void* self) { static_cast<H2Memory*>(self)->release(ptr); },
        [](std::size_t count, std::size_t size, void* self) -> void* {
          if (size != 0 && count > SIZE_MAX / size) return nullptr;
          void* ptr = static_cast<H2Memory*>(self)->allocate(count * size);
          if (ptr != nullptr) std::memset(ptr, 0, count * size);
          return ptr;
        },
        [](void* ptr, std::size_t size, void* self) {
          return static_cast<H2Memory*>(self)->resize(ptr, size);
        }};
  }

  void* allocate(std::size_t size) {
    void* raw = nullptr;
    std::size_t capacity = size;
    if (size <= kLargestKept) {
      const std::size_t c = size == 0 ? 0 : (size - 1) / kStep;
      capacity = (c + 1) * kStep;
      if (kept_[c].first != nullptr) {
        raw = std::exchange(kept_[c].first, kept_[c].first->next);
        --kept_[c].count;
      }
    }
    if (raw == nullptr && (raw = std::malloc(kHead + capacity)) == nullptr) return nullptr;
    *static_cast<std::size_t*>(raw) = capacity;
    return static_cast<std::byte*>(raw) + kHead;
  }

  void release(void* ptr) {
    if (ptr == nullptr) return;
    void* raw = static_cast<std::byte*>(ptr) - kHead;
    const std::size_t capacity = capacity_of(ptr);
    if (capacity > kLargestKept) return std::free(raw);
    auto& list = kept_[capacity / kStep - 1];
    if (list.count == kKeptPerSize) return std::free(raw);
    list.first = new (raw) Free{list.first};
    ++list.count;
  }

  // Grows by a new block and a copy; a block already big enough is kept as it is.
  void* resize(void* ptr, std::size_t size) {
    if (ptr == nullptr) return allocate(size);
    const std::size_t capacity = capacity_of(ptr);
    if (size <= capacity) return ptr;
    void* grown = allocate(size);
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, ptr, capacity);
    release(ptr);
    return grown;
  }

 private:
  // A block starts with a head that holds its capacity, 16 bytes so that what nghttp2 gets stays
  // as aligned as malloc's.
  static constexpr std::size_t kHead = 16;
  static constexpr std::size_t kStep = 64;
  static constexpr std::size_t kLargestKept = 512;
  static constexpr unsigned kKeptPerSize = 4;
  static std::size_t capacity_of(void* ptr) {
    return *reinterpret_cast<const std::size_t*>(static_cast<const std::byte*>(ptr) - kHead);
  }
  struct Free {
    Free* next;
  };
  struct List {
    Free* first = nullptr;
    unsigned count = 0;
  };
  std::array<List, kLargestKept / kStep> kept_;
};

}  // namespace vostrel_net::http::detail
