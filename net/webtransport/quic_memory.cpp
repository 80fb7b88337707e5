#include "net/webtransport/quic_memory.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/page_arena.hpp"

namespace vostrel_net::webtransport::detail {

namespace {

// A pool's block is 4-12 KiB; a smaller request is mostly written whole, and on whole pages it would
// take more than malloc gives it.
constexpr std::size_t kArenaFrom = 4096;
// Address space only: at ~80 KiB of blocks per connection, room for some 200,000 of them; past
// that, malloc.
constexpr std::size_t kReserve = std::size_t{16} << 30;

vostrel_common::PageArena& arena() {
  static auto* a = new vostrel_common::PageArena(kReserve);  // never destroyed: blocks may outlive statics
  return *a;
}

void* quic_malloc(std::size_t size, void*) {
  if (size >= kArenaFrom) {
    if (void* p = arena().allocate(size)) return p;
  }
  return std::malloc(size);
}

// What the library zeroes is written whole soon after (the connection's own 8 KiB first): on whole
// pages it would take more than in malloc.
void* quic_calloc(std::size_t n, std::size_t size, void*) { return std::calloc(n, size); }

void quic_free(void* p, void*) {
  if (arena().owns(p)) {
    arena().deallocate(p);
  } else {
    std::free(p);
  }
}

void* quic_realloc(void* p, std::size_t size, void*) {
  if (!arena().owns(p)) return std::realloc(p, size);  // a small block stays small or grows in malloc
  if (size == 0) {
    arena().deallocate(p);
    return nullptr;
  }
  void* moved = quic_malloc(size, nullptr);
  if (!moved) return nullptr;
  std::memcpy(moved, p, std::min(size, arena().size(p)));
  arena().deallocate(p);
  return moved;
}

const ngtcp2_mem memory{nullptr, quic_malloc, quic_free, quic_calloc, quic_realloc};

}  // namespace

const ngtcp2_mem* quic_memory() { return &memory; }

}  // namespace vostrel_net::webtransport::detail
